// The configuration editor's form on the screen model, driven by scripted keys, with kov.cfg in
// a temporary directory: what is drawn, where the keys lead, what is stored and what is saved.
#include "kovcfg/kovcfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kovcfg/settings.h"
#include "support/kovcfg_picture.h"
#include "support/kovcfg_probe.h"
#include "support/messages.h"
#include "support/row_text.h"
#include "support/scripted_keys.h"
#include "support/temp_dir.h"
#include "tools/record_builder.h"

namespace {

// %3 in the variables block joins the directory and the name with the host's separator.
const std::string sep(1, platform::path_separator);

using fakes::scripted_keys;
using platform::text_console;

using namespace kovcfg_picture;

using record_builder::set_text;
using test_support::read_file;
using test_support::row_text;

std::string bytes_of(const config_record& c) {
  std::string out(record_size, '\0');
  record_to_bytes(c, std::span<unsigned char, record_size>(
                         reinterpret_cast<unsigned char*>(out.data()), record_size));
  return out;
}

// Compares every cell; on a mismatch shows the row as drawn and as expected.
::testing::AssertionResult same_screen(const text_console& con, const picture& want) {
  for (int y = 1; y <= 25; ++y) {
    for (int x = 1; x <= 80; ++x) {
      const platform::cell& got = con.at(x, y);
      if (got.ch != want.ch[y - 1][x - 1] || got.attr != want.attr[y - 1][x - 1]) {
        std::string expected(reinterpret_cast<const char*>(want.ch[y - 1]), 80);
        char detail[160];
        std::snprintf(detail, sizeof detail, "cell %d,%d: got '%c' attr %02X, want '%c' attr %02X",
                      x, y, got.ch, got.attr, want.ch[y - 1][x - 1], want.attr[y - 1][x - 1]);
        return ::testing::AssertionFailure() << detail << "\n  drawn row: [" << row_text(con, y)
                                             << "]\n  wanted:    [" << expected << "]";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Shows the console to nobody but keeps a copy of the screen as it stood before each key read,
// keyed by how many keys had been read. `before_first_key` runs once, when the form first
// waits for a key: after loading, before any edit.
struct recording_display : platform::display {
  const scripted_keys& keys;
  std::map<std::size_t, text_console> before_key;
  std::function<void()> before_first_key;
  explicit recording_display(const scripted_keys& k) : keys(k) {}
  void show(const text_console& con) override {
    before_key.try_emplace(keys.consumed(), con);
    if (before_first_key) std::exchange(before_first_key, nullptr)();
  }
};

struct kovcfg_form : ::testing::Test {
  test_support::temp_dir tmp;
  std::string dir = tmp.path().string();
  std::string path = dir + "/kov.cfg";
  text_console con;
  scripted_keys keys;
  recording_display shown{keys};
  std::string printed;  // before the form, on the terminal
  std::string errors;   // fatal messages, on the standard error
  std::vector<unsigned> sleeps;
  std::vector<text_console> at_sleep;  // the screen at each wait

  std::unique_ptr<kovcfg_program> prog;

  // Makes the program for `path` with the keys scripted so far.
  kovcfg_program& make() {
    prog = std::make_unique<kovcfg_program>(con, hooks(), path);
    con.attach(&keys, &shown);
    return *prog;
  }
  // Runs the whole program; the exit status.
  int run() { return make().run(); }

  kovcfg_hooks hooks() {
    return {{[this](const char* text) { printed += text; },
             [this](unsigned short s) {
               sleeps.push_back(s);
               at_sleep.push_back(con);
             }},
            [this](const std::string& text) { errors += text; }};
  }

  void write_bytes(const std::string& bytes) {
    tmp.write(std::filesystem::path(path).lexically_relative(dir), bytes);
  }
  void write_record(const config_record& c) { write_bytes(bytes_of(c)); }

  // The screen just before the key with this index was read.
  const text_console& before(std::size_t index) {
    auto it = shown.before_key.find(index);
    EXPECT_NE(it, shown.before_key.end()) << "no key " << index << " was read";
    static text_console none;
    return it == shown.before_key.end() ? none : it->second;
  }
};

config_record filled_record() {
  config_record c{};
  set_text(c.target_dir, "/srv/inbox");
  set_text(c.target, "*.trg");
  set_text(c.dos1, "echo found %2");
  set_text(c.dos2, "mv %3 done/");
  set_text(c.dos3, "ls done");
  set_text(c.dos4, "sync");
  set_text(c.enable, "/bin/true started");
  c.detect_delay = 15;
  c.enable_delay = 1234;
  return c;
}

TEST_F(kovcfg_form, zero_filled_record_is_created_and_drawn_cell_by_cell) {
  keys.key(platform::key_esc);
  EXPECT_EQ(run(), 0);

  EXPECT_EQ(printed, messages::creating);
  EXPECT_EQ(errors, "");
  ASSERT_GE(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 2u);
  EXPECT_EQ(read_file(path), std::string(record_size, '\0'));

  // Each delay paints its "0"; an empty text paints nothing.
  picture want = form_with({"0", "0", "", "", "", "", "", "", ""});
  const text_console& form = before(0);
  EXPECT_TRUE(same_screen(form, want));
  // The edit waits in Detect Delay's first cell.
  EXPECT_EQ(form.cursor_x(), 49);
  EXPECT_EQ(form.cursor_y(), 3);
}

TEST_F(kovcfg_form, filled_record_is_drawn_cell_by_cell) {
  write_record(filled_record());
  keys.key(platform::key_esc);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(printed, "");

  picture want = form_with({"15", "1234", "/srv/inbox", "*.trg", "echo found %2", "mv %3 done/",
                            "/bin/true started", "ls done", "sync"});
  EXPECT_TRUE(same_screen(before(0), want));
}

TEST_F(kovcfg_form, exit_messages_stand_at_their_cells_and_the_screen_is_reset) {
  struct exit_case {
    const char* name;
    std::function<void(scripted_keys&)> keys;
    int x;
    const char* message;
    unsigned char attr;
  };
  const exit_case cases[] = {
      {"esc", [](scripted_keys& k) { k.key(platform::key_esc); }, 27, messages::not_saved.c_str(),
       value_attr},
      {"f1", [](scripted_keys& k) { k.extended(platform::scan_f1); }, 31, messages::saved.c_str(),
       value_attr},
      // A changed directory repaints the variables block last, whose colours then stay.
      {"f1_after_directory", [](scripted_keys& k) { k.type("\r\rx").extended(platform::scan_f1); },
       31, messages::saved.c_str(), block_attr},
      // ESC as the first key counts as a change, so TARGET File is stored and the block painted.
      {"esc_first_in_target_file",
       [](scripted_keys& k) { k.type("\r\r\r").key(platform::key_esc); }, 27,
       messages::not_saved.c_str(), block_attr},
      // The next field painted its value after the block: its colours are the last set.
      {"esc_in_the_field_after_a_changed_pattern",
       [](scripted_keys& k) { k.type("\r\r\rx\r").key(platform::key_esc); }, 27,
       messages::not_saved.c_str(), value_attr},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_record(filled_record());
    keys = scripted_keys();
    shown.before_key.clear();
    sleeps.clear();
    at_sleep.clear();
    c.keys(keys);
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(sleeps, std::vector<unsigned>{1});

    picture want;
    frame(want);
    want.fill(5, 2, 75, 24, c.attr);
    want.put(c.x, 13, c.message, c.attr);
    EXPECT_TRUE(same_screen(at_sleep[0], want));

    // Afterwards: the whole screen blank in light grey on black.
    EXPECT_TRUE(same_screen(con, picture()));
    EXPECT_EQ(con.attribute(), reset_attr);
    EXPECT_EQ(con.cursor_x(), 1);
    EXPECT_EQ(con.cursor_y(), 1);
    EXPECT_FALSE(keys.ran_out());
  }
}

// One edit session from filled_record(), saved with F1: the whole file afterwards.
struct store_case {
  const char* name;
  std::function<void(scripted_keys&)> keys;  // F1 is pressed after these
  std::function<void(config_record&)> expect;
};

class kovcfg_store : public kovcfg_form, public ::testing::WithParamInterface<store_case> {};

// Enter n times: from field 1 to field n + 1.
std::string enters(int n) { return std::string(static_cast<std::size_t>(n), '\r'); }

const store_case store_cases[] = {
    {"untouched_fields_save_as_loaded", [](scripted_keys&) {}, [](config_record&) {}},
    {"delay_15_overtyped_with_7_is_75", [](scripted_keys& k) { k.type("7\r"); },
     [](config_record& c) { c.detect_delay = 75; }},
    {"delay_7_and_a_blank_is_7", [](scripted_keys& k) { k.type("7 \r"); },
     [](config_record& c) { c.detect_delay = 7; }},
    {"three_digits_fill_the_detect_delay_and_move_on", [](scripted_keys& k) { k.type("300"); },
     [](config_record& c) { c.detect_delay = 300; }},
    {"four_digit_enable_delay", [](scripted_keys& k) { k.type("\r9876"); },
     [](config_record& c) { c.enable_delay = 9876; }},
    {"negative_delay", [](scripted_keys& k) { k.type("-5\r"); },
     [](config_record& c) { c.detect_delay = -5; }},
    {"delay_without_digits_is_0", [](scripted_keys& k) { k.type("x\r"); },
     [](config_record& c) { c.detect_delay = 0; }},
    {"digits_then_other_characters", [](scripted_keys& k) { k.type("\r42x\r"); },
     [](config_record& c) { c.enable_delay = 42; }},
    {"directory_trailing_separator_removed",
     [](scripted_keys& k) { k.type(enters(2) + "/tmp/in/ \r"); },
     [](config_record& c) { set_text(c.target_dir, "/tmp/in"); }},
    {"directory_two_trailing_separators_leave_one",
     [](scripted_keys& k) { k.type(enters(2) + "/tmp/in// \r"); },
     [](config_record& c) { set_text(c.target_dir, "/tmp/in/"); }},
    // Typed over "/srv/inbox": the rest of the old text stays behind the typed characters,
    // and the blank typed cuts it off.
    {"directory_cut_at_a_space", [](scripted_keys& k) { k.type(enters(2) + "/a b\r"); },
     [](config_record& c) { set_text(c.target_dir, "/a"); }},
    {"directory_overtyped_keeps_the_old_tail", [](scripted_keys& k) { k.type(enters(2) + "/x\r"); },
     [](config_record& c) { set_text(c.target_dir, "/xrv/inbox"); }},
    {"root_directory_becomes_empty", [](scripted_keys& k) { k.type(enters(2) + "/ \r"); },
     [](config_record& c) { set_text(c.target_dir, ""); }},
    {"pattern_cut_at_a_space", [](scripted_keys& k) { k.type(enters(3) + "*.x y\r"); },
     [](config_record& c) { set_text(c.target, "*.x"); }},
    {"pattern_keeps_a_trailing_separator", [](scripted_keys& k) { k.type(enters(3) + "a/ \r"); },
     [](config_record& c) { set_text(c.target, "a/"); }},
    // Typed past the old end, the text runs on over the blanks the field was cleared to.
    {"command_keeps_its_spaces", [](scripted_keys& k) { k.type(enters(4) + "ls -l  /tmp    \r"); },
     [](config_record& c) { set_text(c.dos1, ("ls -l  /tmp" + std::string(48, ' ')).c_str()); }},
    {"command_beginning_with_a_blank_is_emptied",
     [](scripted_keys& k) { k.type(enters(5) + " \r"); },
     [](config_record& c) { set_text(c.dos2, ""); }},
    {"enable_commandline_is_the_seventh_field", [](scripted_keys& k) { k.type(enters(6) + "X\r"); },
     [](config_record& c) { set_text(c.enable, "Xbin/true started"); }},
    {"backspace_blanks_the_first_character_of_dos4",
     [](scripted_keys& k) { k.type(enters(8) + "z\b\r"); },
     [](config_record& c) { set_text(c.dos4, ""); }},
    // F1 right after typing stores the field it was pressed in.
    {"f1_after_typing_saves_what_was_typed", [](scripted_keys& k) { k.type(enters(3) + "*.ab"); },
     [](config_record& c) { set_text(c.target, "*.abg"); }},
    {"pgup_from_field_1_edits_field_9",
     [](scripted_keys& k) { k.extended(platform::scan_pgup).type("df\r"); },
     [](config_record& c) { set_text(c.dos4, "dfnc"); }},
    // A typed ';' in the last cell is an ordinary field end, not F1: the edit goes on in DOS
    // Command Line 2.
    {"semicolon_in_the_last_cell_moves_on",
     [](scripted_keys& k) { k.type(enters(4) + std::string(59, 'a') + ";" + "b\r"); },
     [](config_record& c) {
       set_text(c.dos1, (std::string(59, 'a') + ";").c_str());
       set_text(c.dos2, "bv %3 done/");
     }},
};

TEST_P(kovcfg_store, saved_file_holds_exactly_the_stored_values) {
  const store_case& c = GetParam();
  write_record(filled_record());
  c.keys(keys);
  keys.extended(platform::scan_f1);
  ASSERT_EQ(run(), 0);
  EXPECT_FALSE(keys.ran_out()) << "the form ended before F1";
  EXPECT_EQ(keys.remaining(), 0u);

  config_record want = filled_record();
  c.expect(want);
  EXPECT_EQ(read_file(path), bytes_of(want));
}

INSTANTIATE_TEST_SUITE_P(kinds, kovcfg_store, ::testing::ValuesIn(store_cases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Where the keys lead: the field in which ESC was finally pressed.
struct navigation_case {
  const char* name;
  std::function<void(scripted_keys&)> keys;
  int field;
};

class kovcfg_navigation : public kovcfg_form,
                          public ::testing::WithParamInterface<navigation_case> {};

const navigation_case navigation_cases[] = {
    {"start_at_field_1", [](scripted_keys&) {}, 1},
    {"enter_to_the_next", [](scripted_keys& k) { k.type("\r"); }, 2},
    {"enter_on_field_9_wraps_to_1", [](scripted_keys& k) { k.type(enters(9)); }, 1},
    {"pgup_on_field_1_goes_to_9", [](scripted_keys& k) { k.extended(platform::scan_pgup); }, 9},
    {"pgup_on_field_9_goes_to_8",
     [](scripted_keys& k) { k.extended(platform::scan_pgup).extended(platform::scan_pgup); }, 8},
    {"pgup_after_enters_goes_back",
     [](scripted_keys& k) { k.type("\r\r\r").extended(platform::scan_pgup); }, 3},
    {"f3", [](scripted_keys& k) { k.extended(platform::scan_f3); }, 2},
    {"f4", [](scripted_keys& k) { k.extended(platform::scan_f4); }, 2},
    {"home", [](scripted_keys& k) { k.extended(platform::scan_home); }, 2},
    {"end", [](scripted_keys& k) { k.extended(platform::scan_end); }, 2},
    {"pgdn", [](scripted_keys& k) { k.extended(platform::scan_pgdn); }, 2},
    {"down", [](scripted_keys& k) { k.extended(platform::scan_down); }, 2},
    {"up_stays_in_a_one_row_field", [](scripted_keys& k) { k.extended(platform::scan_up); }, 1},
    {"f5_does_nothing", [](scripted_keys& k) { k.extended(platform::scan_f5); }, 1},
    {"a_typed_255_leaves_to_the_next", [](scripted_keys& k) { k.key(platform::key_leave); }, 2},
    {"filling_detect_delay_moves_on", [](scripted_keys& k) { k.type("123"); }, 2},
    {"filling_a_text_field_moves_on",
     [](scripted_keys& k) { k.type(enters(2) + std::string(60, 'q')); }, 4},
    // ';' '<' 'I' share their codes with F1, F2 and PgUp; filling a field with one of them is
    // an ordinary end.
    {"semicolon_fills", [](scripted_keys& k) { k.type(enters(4) + std::string(59, 'c') + ";"); },
     6},
    {"less_than_fills", [](scripted_keys& k) { k.type(enters(4) + std::string(59, 'c') + "<"); },
     6},
    {"capital_i_fills", [](scripted_keys& k) { k.type(enters(4) + std::string(59, 'c') + "I"); },
     6},
    {"capital_i_fills_field_1", [](scripted_keys& k) { k.type("12I"); }, 2},
};

TEST_P(kovcfg_navigation, esc_is_pressed_in_the_expected_field) {
  const navigation_case& c = GetParam();
  write_record(filled_record());
  const std::string before_bytes = read_file(path);
  c.keys(keys);
  keys.key(platform::key_esc);
  ASSERT_EQ(run(), 0);
  EXPECT_FALSE(keys.ran_out());
  EXPECT_EQ(kovcfg_probe::select(*prog), c.field);
  // However the fields were left, ESC writes nothing.
  EXPECT_EQ(read_file(path), before_bytes);
  // The cursor waited at the field's first cell when ESC was read (one-row fields, column 11
  // for the texts, 49 for the delays).
  const text_console& last = before(keys.consumed() - 1);
  static const int field_row[] = {0, 3, 4, 6, 8, 10, 12, 14, 16, 18};
  EXPECT_EQ(last.cursor_y(), field_row[c.field]);
  EXPECT_EQ(last.cursor_x(), c.field <= 2 ? 49 : 11);
}

INSTANTIATE_TEST_SUITE_P(keys, kovcfg_navigation, ::testing::ValuesIn(navigation_cases),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(kovcfg_form, esc_leaves_the_file_byte_identical_and_unwritten) {
  // 1000 bytes with leftovers behind the terminators: nothing of it may change.
  std::string original = bytes_of(filled_record());
  original[20] = 'L';  // behind target_dir's terminator
  original.resize(1000, '\xAB');
  write_bytes(original);
#ifdef _WIN32
  // Windows keeps no inode or change time: the modification time, set back, must stay.
  const auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(path, old_time);
#else
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  struct stat before_stat {};
  ASSERT_EQ(::stat(path.c_str(), &before_stat), 0);
#endif

  // Edits in several fields, then ESC.
  keys.type("99\r\r/elsewhere \r*.no\r").key(platform::key_esc);
  ASSERT_EQ(run(), 0);

  EXPECT_EQ(read_file(path), original);
#ifdef _WIN32
  EXPECT_EQ(std::filesystem::last_write_time(path), old_time);
#else
  struct stat after_stat {};
  ASSERT_EQ(::stat(path.c_str(), &after_stat), 0);
  EXPECT_EQ(after_stat.st_ino, before_stat.st_ino);
  EXPECT_EQ(after_stat.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after_stat.st_ctim.tv_sec, before_stat.st_ctim.tv_sec);
  EXPECT_EQ(after_stat.st_ctim.tv_nsec, before_stat.st_ctim.tv_nsec);
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(kovcfg_form, f2_restarts_with_texts_as_loaded_and_delays_kept) {
  write_record(filled_record());
  // Detect Delay 30, then TARGET File changed, then F2 in DOS Command Line 1; after the restart
  // nothing but F1.
  keys.type("30\r\r\r*.new\r").extended(platform::scan_f2);
  const std::size_t restart = 13;  // keys read before the restarted form waits
  keys.extended(platform::scan_f1);
  ASSERT_EQ(run(), 0);

  // Before F2 the field and the variables block show the changed pattern.
  const text_console& edited = before(restart - 2);
  EXPECT_EQ(row_text(edited, 8, 11, 16), "*.new ");
  EXPECT_EQ(row_text(edited, 22, 28, 40), " %2 = *.new  ");

  // The restarted form: field 1 current, TARGET File as loaded, the delay kept.
  const text_console& again = before(restart);
  EXPECT_EQ(again.cursor_x(), 49);
  EXPECT_EQ(again.cursor_y(), 3);
  EXPECT_EQ(row_text(again, 3, 49, 51), "30 ");
  EXPECT_EQ(row_text(again, 8, 11, 16), "*.trg ");
  EXPECT_EQ(row_text(again, 22, 28, 40), " %2 = *.trg  ");

  config_record want = filled_record();
  want.detect_delay = 30;
  EXPECT_EQ(read_file(path), bytes_of(want));
}

TEST_F(kovcfg_form, variables_block_shows_the_stored_value_and_no_remnant) {
  config_record c = filled_record();
  set_text(c.target_dir, "/a/rather/long/directory/name/for/the/block");
  write_record(c);
  // Overtype the directory with "/b " (the field keeps the old tail, the store cuts at the
  // blank), then ESC in the next field.
  keys.type("\r\r/b \r").key(platform::key_esc);
  ASSERT_EQ(run(), 0);
  const text_console& after_store = before(keys.consumed() - 1);
  // The field shows what was typed; the block the stored value, blank up to the window edge.
  EXPECT_EQ(row_text(after_store, 6, 11, 21), "/b rather/l");
  EXPECT_EQ(row_text(after_store, 21, 5, 75),
            std::string(23, ' ') + " %1 = /b" + std::string(40, ' '));
  EXPECT_EQ(row_text(after_store, 23, 5, 75),
            std::string(23, ' ') + " %3 = /b" + sep + "*.trg" + std::string(34, ' '));
  EXPECT_EQ(row_text(after_store, 24, 5, 75), std::string(71, ' '));
  for (int x = 5; x <= 75; ++x) EXPECT_EQ(after_store.at(x, 21).attr, block_attr) << x;
}

TEST_F(kovcfg_form, line_feeds_and_returns_in_a_stored_value_show_as_blanks_in_the_block) {
  // A record written elsewhere: the values hold control characters that would move the cursor.
  config_record c = filled_record();
  set_text(c.target_dir, "/in\nbox\r1");
  set_text(c.target, "\r*.t\nrg");
  write_record(c);
  keys.key(platform::key_esc);
  ASSERT_EQ(run(), 0);
  const text_console& form = before(0);
  EXPECT_EQ(row_text(form, 21, 5, 75),
            std::string(23, ' ') + " %1 = /in box 1" + std::string(33, ' '));
  EXPECT_EQ(row_text(form, 22, 5, 75),
            std::string(23, ' ') + " %2 =  *.t rg" + std::string(35, ' '));
  EXPECT_EQ(row_text(form, 23, 5, 75),
            std::string(23, ' ') + " %3 = /in box 1" + sep + " *.t rg" + std::string(25, ' '));
  EXPECT_EQ(row_text(form, 24, 5, 75), std::string(71, ' '));
}

TEST_F(kovcfg_form, long_values_wrap_but_never_scroll_the_form) {
  config_record c = filled_record();
  const std::string d(60, 'd'), p(60, 'p');
  set_text(c.target_dir, d.c_str());
  set_text(c.target, p.c_str());
  write_record(c);
  keys.key(platform::key_esc);
  ASSERT_EQ(run(), 0);
  const text_console& form = before(0);

  // Each line goes on at the start of the next row, where the following line covers it from
  // column 24 of the window (screen column 28) on.
  const std::string line1 = " %1 = " + d + "       ";
  const std::string line2 = " %2 = " + p + "       ";
  const std::string line3 = " %3 = " + d + sep + p + "       ";
  EXPECT_EQ(row_text(form, 21, 28, 75), line1.substr(0, 48));
  EXPECT_EQ(row_text(form, 22, 5, 27), line1.substr(48, 23));
  EXPECT_EQ(row_text(form, 22, 28, 75), line2.substr(0, 48));
  EXPECT_EQ(row_text(form, 23, 5, 27), line2.substr(48, 23));
  EXPECT_EQ(row_text(form, 23, 28, 75), line3.substr(0, 48));
  // The last row of the window takes the next 71 characters, the window's last cell included;
  // the rest is not drawn.
  EXPECT_EQ(row_text(form, 24, 5, 75), line3.substr(48, 71));

  // Nothing moved: the frame, the title, the labels and the key line stand where they were.
  picture want = empty_form();
  for (int y : {1, 2, 5, 20, 25}) {
    for (int x = 1; x <= 80; ++x) {
      EXPECT_EQ(form.at(x, y).ch, want.ch[y - 1][x - 1]) << x << "," << y;
      EXPECT_EQ(form.at(x, y).attr, want.attr[y - 1][x - 1]) << x << "," << y;
    }
  }
  for (int y = 2; y <= 24; ++y) {
    EXPECT_EQ(row_text(form, y, 76, 80), "     ");
    EXPECT_EQ(form.at(76, y).attr, frame_attr);
  }
}

// Each variable line ends in seven blanks: after a line that wrapped onto the next row they
// clear what the following, shorter line does not cover.
TEST_F(kovcfg_form, seven_trailing_blanks_cover_the_wrapped_line_above) {
  config_record c = filled_record();
  const std::string d(119, 'd');  // longer than the form could type: a record written elsewhere
  set_text(c.target_dir, d.c_str());
  set_text(c.target, "x");
  write_record(c);
  keys.key(platform::key_esc);
  ASSERT_EQ(run(), 0);
  const text_console& form = before(0);

  // Line 1 fills screen row 21 from column 28 and all of row 22; line 2 covers row 22 from
  // column 28 with " %2 = x" and its seven blanks; line 1's d's go on behind them.
  EXPECT_EQ(row_text(form, 22, 5, 75),
            std::string(23, 'd') + " %2 = x" + std::string(7, ' ') + std::string(34, 'd'));
  // Row 23 keeps line 1's tail in its first columns, then line 3 from column 28.
  EXPECT_EQ(row_text(form, 23, 5, 27), std::string(6, 'd') + std::string(17, ' '));
  EXPECT_EQ(row_text(form, 23, 28, 75), " %3 = " + d.substr(0, 42));
}

TEST_F(kovcfg_form, value_longer_than_the_field_shows_60_and_is_kept_unless_altered) {
  const std::string long_command = "echo " + std::string(95, 'L') + " end";  // 104 characters
  struct long_case {
    const char* name;
    std::function<void(scripted_keys&)> keys;  // in DOS Command Line 1, then F1
    std::string stored;
  };
  const long_case cases[] = {
      {"enter_first", [](scripted_keys& k) { k.type("\r"); }, long_command},
      {"f1_first", [](scripted_keys&) {}, long_command},
      {"pgup_first", [](scripted_keys& k) { k.extended(platform::scan_pgup); }, long_command},
      {"retyped_the_same_first_letter", [](scripted_keys& k) { k.type("e\r"); }, long_command},
      // Altered: the field can hold only the 60 characters it shows.
      {"altered", [](scripted_keys& k) { k.type("E\r"); }, "E" + long_command.substr(1, 59)},
  };
  for (const long_case& lc : cases) {
    SCOPED_TRACE(lc.name);
    config_record c = filled_record();
    set_text(c.dos1, long_command.c_str());
    write_record(c);
    keys = scripted_keys();
    shown.before_key.clear();
    keys.type(enters(4));
    lc.keys(keys);
    keys.extended(platform::scan_f1);
    ASSERT_EQ(run(), 0);

    EXPECT_EQ(row_text(before(0), 10, 11, 71), long_command.substr(0, 60) + " ");
    EXPECT_EQ(before(0).at(71, 10).attr, inner_attr);
    config_record want = filled_record();
    set_text(want.dos1, lc.stored.c_str());
    EXPECT_EQ(read_file(path), bytes_of(want));
  }
}

// Values written by another tool that the form cannot show or store whole: passing through
// their fields, however the field is left, keeps each exactly as loaded; altering one stores
// the altered text as ever.
TEST_F(kovcfg_form, moving_through_a_field_never_changes_it) {
  config_record loaded{};
  set_text(loaded.target_dir, "/srv/My Inbox");
  set_text(loaded.target, "*.t rg/");
  set_text(loaded.dos1, " rm -rf later");
  set_text(loaded.dos2, ("echo " + std::string(95, 'L') + " end").c_str());
  set_text(loaded.enable, "\nnext line");
  set_text(loaded.dos3, "ls");
  set_text(loaded.dos4, "");
  loaded.detect_delay = 3600;
  loaded.enable_delay = 12345;
  struct pass_case {
    const char* name;
    std::function<void(scripted_keys&)> keys;  // then F1
    std::function<void(config_record&)> expect;
    bool through_commands = true;  // the command fields were passed through (and so stored)
  };
  auto each_field = [](std::function<void(scripted_keys&)> in_field) {
    return [in_field](scripted_keys& k) {
      for (int n = 0; n < 9; ++n) in_field(k);
    };
  };
  const pass_case cases[] = {
      {"down", each_field([](scripted_keys& k) { k.extended(platform::scan_down); }), nullptr},
      {"f3", each_field([](scripted_keys& k) { k.extended(platform::scan_f3); }), nullptr},
      {"backspace_at_the_start_then_enter",
       each_field([](scripted_keys& k) { k.key(platform::key_backspace).type("\r"); }), nullptr},
      {"left_at_the_start_then_pgdn", each_field([](scripted_keys& k) {
         k.extended(platform::scan_left).extended(platform::scan_pgdn);
       }),
       nullptr},
      {"right_retypes_what_is_shown", each_field([](scripted_keys& k) {
         k.extended(platform::scan_right).extended(platform::scan_right).type("\r");
       }),
       nullptr},
      {"pgup_backwards_through_all",
       each_field([](scripted_keys& k) { k.extended(platform::scan_pgup); }), nullptr},
      {"f1_in_the_first_field", [](scripted_keys&) {}, nullptr, false},
      {"retyping_the_shown_digits", [](scripted_keys& k) { k.type("360"); }, nullptr, false},
      // Altered texts are stored as the form stores them.
      {"altered_detect_delay", [](scripted_keys& k) { k.type("5\r"); },
       [](config_record& c) { c.detect_delay = 560; }, false},
      {"altered_enable_delay", [](scripted_keys& k) { k.type("\r9"); },
       [](config_record& c) { c.enable_delay = 9234; }, false},
      {"altered_directory", [](scripted_keys& k) { k.type(enters(2) + "/x\r"); },
       [](config_record& c) { set_text(c.target_dir, "/xrv/My"); }, false},
      {"command_altered_to_begin_with_a_blank", [](scripted_keys& k) { k.type(enters(7) + " \r"); },
       [](config_record& c) { set_text(c.dos3, ""); }},
  };
  for (const pass_case& pc : cases) {
    SCOPED_TRACE(pc.name);
    write_record(loaded);
    keys = scripted_keys();
    shown.before_key.clear();
    pc.keys(keys);
    keys.extended(platform::scan_f1);
    ASSERT_EQ(run(), 0);
    EXPECT_FALSE(keys.ran_out());
    config_record want = loaded;
    if (pc.through_commands) {
      // A command beginning with a blank or line feed is emptied whenever its field is stored.
      set_text(want.dos1, "");
      set_text(want.enable, "");
    }
    if (pc.expect) pc.expect(want);
    EXPECT_EQ(read_file(path), bytes_of(want));
  }
}

TEST_F(kovcfg_form, loaded_command_beginning_with_a_blank_is_emptied_even_untouched) {
  config_record c = filled_record();
  set_text(c.dos3, " rm -rf later");
  set_text(c.enable, "\nnext line");
  write_record(c);
  keys.type(enters(8)).extended(platform::scan_f1);
  ASSERT_EQ(run(), 0);
  config_record want = filled_record();
  set_text(want.dos3, "");
  set_text(want.enable, "");
  EXPECT_EQ(read_file(path), bytes_of(want));
}

// kovcfg --set and the form, given the same values from the same file (leftovers behind every
// text, bytes past the record), write the same bytes.
TEST_F(kovcfg_form, set_saves_the_record_the_form_saves_for_the_same_values) {
  std::string start = bytes_of(filled_record());
  for (std::size_t at : {20u, 130u, 300u, 400u, 520u, 640u, 800u}) start[at] = 'L';
  start.resize(1000, '\xAB');
  write_bytes(start);
  // Detect Delay 4, TARGET File "*.x" (cut at the blank), DOS Command Line 1 typed over.
  keys.type("4 \r\r\r*.x \rcat").extended(platform::scan_f1);
  ASSERT_EQ(run(), 0);
  const std::string by_form = read_file(path);
  ASSERT_EQ(by_form.size(), record_size);

  prog.reset();  // the form's program has ended, and its save lock with it
  write_bytes(start);
  std::vector<kovcfg_settings::setting> settings;
  for (const char* arg : {"detect_delay=4", "target=*.x", "dos1=cato found %2"}) {
    kovcfg_settings::setting one;
    std::string err;
    ASSERT_TRUE(kovcfg_settings::parse_setting(arg, one, &err)) << err;
    settings.push_back(one);
  }
  std::FILE* err = std::fopen((path + ".errors").c_str(), "w+");
  ASSERT_NE(err, nullptr);
  const int status = kovcfg_settings::save_settings(settings, path.c_str(), err);
  std::rewind(err);
  char said[512] = {};
  const std::size_t said_length = std::fread(said, 1, sizeof said - 1, err);
  std::fclose(err);
  ASSERT_EQ(status, 0) << std::string(said, said_length);
  EXPECT_TRUE(read_file(path) == by_form) << "the two records differ";
}

// A save on F1 that fails: the reason on the form and on the standard error, status 1, and
// whatever was at kov.cfg left as it was.
TEST_F(kovcfg_form, failed_save_keeps_the_old_file_shows_the_reason_and_gives_status_1) {
  struct failed_save_case {
    const char* name;
    std::string file_name;                         // in the temporary directory
    std::function<void(kovcfg_form&)> after_load;  // before the first key
    std::function<void(const kovcfg_form&, const std::string&)> left_as_it_was;  // old bytes
    const char* reason;                                                          // after the path
  };
  auto bytes_unchanged = [](const kovcfg_form& t, const std::string& old) {
    EXPECT_EQ(read_file(t.path), old);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir),
                            std::filesystem::directory_iterator()),
              1);
  };
  const failed_save_case cases[] = {
      {"kov_cfg_became_a_directory", "kov.cfg",
       [](kovcfg_form& t) {
         std::filesystem::remove(t.path);
         std::filesystem::create_directory(t.path);
       },
       [](const kovcfg_form& t, const std::string&) {
         EXPECT_TRUE(std::filesystem::is_directory(t.path));
       },
       " changed since it was loaded"},
      // A name so long that no temporary name beside it can exist: loading works, saving not.
      // Every host reports a path past its length limit as too long.
      {"no_temporary_name_fits_beside_it", std::string(250, 'k'), nullptr, bytes_unchanged,
       ": File name too long"},
      // As load() reports for a file without write permission (root may write any file).
      {"file_could_only_be_read", "kov.cfg",
       [](kovcfg_form& t) { kovcfg_probe::place(*t.prog).write_errno = EACCES; }, bytes_unchanged,
       ": Permission denied"},
  };
  for (const failed_save_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    path = dir + "/" + c.file_name;
    write_record(filled_record());
    const std::string old_bytes = read_file(path);
    keys = scripted_keys();
    shown.before_key.clear();
    sleeps.clear();
    at_sleep.clear();
    errors.clear();
    if (c.after_load) shown.before_first_key = [this, &c] { c.after_load(*this); };
    keys.type("7\r").extended(platform::scan_f1);

    EXPECT_EQ(run(), 1);
    const std::string reason = path + c.reason;
    EXPECT_EQ(kovcfg_probe::save_error(*prog), reason);
    EXPECT_EQ(kovcfg_probe::config1(*prog).detect_delay, 75);
    c.left_as_it_was(*this, old_bytes);
    // After the screen is given back the reason stays in the terminal.
    EXPECT_EQ(errors, messages::kovcfg_save_failed + reason + "\n");

    // The reason stays up longer than the usual farewell, centred in row 12 of the window and
    // cut at its edge.
    ASSERT_EQ(sleeps, std::vector<unsigned>{3});
    const std::string row = row_text(at_sleep[0], 13, 5, 75);
    const std::string message = (messages::save_failed + reason).substr(0, 71);
    EXPECT_NE(row.find(message), std::string::npos) << row;
    EXPECT_EQ(row.find(messages::saved), std::string::npos);
    EXPECT_EQ(row_text(at_sleep[0], 12, 5, 75), std::string(71, ' '));
    // The screen is still reset afterwards.
    EXPECT_TRUE(same_screen(con, picture()));
  }
}

TEST_F(kovcfg_form, load_failure_goes_to_the_standard_error_and_draws_nothing) {
  path = dir + "/missing/kov.cfg";
  keys.key(platform::key_esc);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(printed, messages::creating);
  EXPECT_EQ(errors, messages::kovcfg_cannot_load + path + ": No such file or directory\n");
  EXPECT_EQ(keys.consumed(), 0u);
  EXPECT_TRUE(same_screen(con, picture()));
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(kovcfg_form, strip_eline_cuts_at_the_first_blank_or_line_feed) {
  struct strip_case {
    const char* in;
    const char* out;
  };
  const strip_case cases[] = {{"abc", "abc"}, {"a b", "a"}, {"a\nb", "a"},
                              {" x", ""},     {"", ""},     {"tab\tkept", "tab\tkept"}};
  char eline[eline_size];
  for (const strip_case& s : cases) {
    std::memset(eline, 'z', sizeof eline);
    std::strcpy(eline, s.in);
    strip_eline(eline);
    EXPECT_STREQ(eline, s.out) << s.in;
  }
  // A buffer with no terminator at all is cut at its last byte.
  std::memset(eline, 'z', sizeof eline);
  strip_eline(eline);
  EXPECT_EQ(std::strlen(eline), sizeof eline - 1);
}

}  // namespace
