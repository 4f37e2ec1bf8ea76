// The field line editor on the screen model, driven by scripted keys.
#include "kovcfg/field_editor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "support/scripted_keys.h"

namespace {

using fakes::scripted_keys;

constexpr unsigned char field_attr = 0x1E;  // yellow on blue

class field_test : public ::testing::Test {
 public:
  field_test() : ed(con) { con.attach(&keys, nullptr); }

  // The form's order for one field: geometry, clear_eline, value, paint.
  void prepare(int line_length, int entry_length, const std::string& stored, int x = 10,
               int y = 5) {
    layout = {x, y, line_length, entry_length, 14, 1};
    clear_eline(eline, entry_length);
    std::memcpy(eline, stored.data(), stored.size());
    eline[stored.size()] = '\0';
    ed.recall_entry(layout, eline);
  }

  // Edits the prepared field; what the edit returned is also kept in `ended`.
  field_edit edit() { return ended = ed.edit_field(layout, eline); }

  // The editor's position and key as the last call left them.
  edit_state state() const { return ed.state(); }

  // eline up to its NUL.
  std::string text() const { return std::string(eline); }

  // What the screen shows in field row r (from 0), all line_length columns.
  std::string screen_row(int r) const {
    std::string s;
    for (int c = 0; c < layout.line_length; ++c)
      s += static_cast<char>(con.at(layout.pos_x + c, layout.pos_y + r).ch);
    return s;
  }

  void expect_position(int e_pos, int column, int line) const {
    EXPECT_EQ(state().e_pos, e_pos);
    EXPECT_EQ(state().column, column);
    EXPECT_EQ(state().line, line);
  }

  platform::text_console con;
  scripted_keys keys;
  field_editor ed;
  field_layout layout;
  char eline[eline_size] = {};
  field_edit ended;
};

TEST_F(field_test, clear_eline_leaves_q_minus_one_blanks) {
  std::memset(eline, 'x', sizeof eline);
  clear_eline(eline, 5);
  EXPECT_EQ(std::string(eline), "    ");
  EXPECT_EQ(eline[5], 'x');
  clear_eline(eline, 300);
  EXPECT_EQ(std::string(eline), std::string(299, ' '));
  clear_eline(eline, 1);
  EXPECT_EQ(eline[0], '\0');
  EXPECT_EQ(eline[1], ' ');
}

TEST_F(field_test, clear_eline_outside_its_range_touches_nothing) {
  std::memset(eline, 'x', sizeof eline);
  clear_eline(eline, 0);
  clear_eline(eline, -3);
  clear_eline(eline, 301);
  EXPECT_EQ(std::string(eline, sizeof eline), std::string(300, 'x'));
}

TEST_F(field_test, paints_stored_text_in_field_colours) {
  prepare(20, 20, "c:\\kov\\in");
  EXPECT_EQ(screen_row(0), "c:\\kov\\in" + std::string(11, ' '));
  for (int c = 0; c < 9; ++c) EXPECT_EQ(con.at(10 + c, 5).attr, field_attr) << c;
  EXPECT_EQ(con.at(19, 5).attr, 0x07);  // behind the text nothing is painted
  EXPECT_EQ(text(), "c:\\kov\\in");
  EXPECT_EQ(state().key_type, 'n');
  expect_position(9, 9, 0);
  EXPECT_FALSE(state().changed);
  EXPECT_FALSE(keys.ran_out());  // painting reads no key
  EXPECT_EQ(keys.consumed(), 0u);
}

TEST_F(field_test, paints_empty_text_as_nothing) {
  prepare(10, 10, "");
  EXPECT_EQ(state().key_type, 0);
  expect_position(0, 0, 0);
  EXPECT_EQ(con.at(10, 5).attr, 0x07);
}

TEST_F(field_test, text_of_exactly_entry_length_painted_whole_longer_cut) {
  prepare(8, 8, "abcdefgh");
  EXPECT_EQ(screen_row(0), "abcdefgh");
  EXPECT_EQ(text(), "abcdefgh");

  platform::text_console fresh;
  field_editor longer(fresh);
  char longer_eline[eline_size] = {};
  std::strcpy(longer_eline, "abcdefghijkl");
  longer.recall_entry({10, 5, 8, 8, 7, 0}, longer_eline);
  EXPECT_EQ(std::string(longer_eline), "abcdefgh");
  EXPECT_EQ(fresh.at(17, 5).ch, 'h');
  EXPECT_EQ(fresh.at(18, 5).ch, ' ');
  EXPECT_EQ(fresh.at(18, 5).attr, 0x07);
}

TEST_F(field_test, stored_255_is_painted_as_a_character) {
  prepare(10, 10,
          "a\xff"
          "b");
  EXPECT_EQ(con.at(11, 5).ch, 0xFF);
  EXPECT_EQ(con.at(12, 5).ch, 'b');
  EXPECT_EQ(text(),
            "a\xff"
            "b");
  EXPECT_EQ(state().key, 'b');
}

TEST_F(field_test, right_over_stored_255_retypes_it_and_stays_in_the_field) {
  prepare(10, 10,
          "\xff"
          "b");
  keys.extended(platform::scan_right).key(platform::key_esc);
  edit();
  EXPECT_EQ(text(),
            "\xff"
            "b");
  EXPECT_EQ(con.at(10, 5).ch, 0xFF);
  EXPECT_EQ(ended.key_type, 27);  // left by the ESC, not by the stored 255
  expect_position(1, 1, 0);
  EXPECT_FALSE(keys.ran_out());
}

TEST_F(field_test, overwrite_keeps_stored_characters_behind_the_typed_ones) {
  prepare(20, 20, "c:\\dos\\abc");
  keys.type("d:\\x").key(platform::key_enter);
  edit();
  EXPECT_EQ(text(), "d:\\xos\\abc");
  EXPECT_EQ(screen_row(0).substr(0, 10), "d:\\xos\\abc");
  EXPECT_EQ(ended.key, 13);
  EXPECT_EQ(ended.key_type, 13);
  EXPECT_TRUE(ended.changed);
}

TEST_F(field_test, enter_as_first_key_changes_nothing) {
  prepare(20, 20, "keep");
  keys.key(platform::key_enter);
  edit();
  EXPECT_EQ(text(), "keep");
  EXPECT_FALSE(ended.changed);
  EXPECT_EQ(ended.key_type, 13);
  EXPECT_EQ(keys.consumed(), 1u);
}

TEST_F(field_test, backspace_at_first_position_marks_changed_only) {
  prepare(20, 20, "keep");
  keys.key(platform::key_backspace).key(platform::key_enter);
  edit();
  EXPECT_EQ(text(), "keep");
  EXPECT_EQ(screen_row(0).substr(0, 5), "keep ");
  EXPECT_TRUE(ended.changed);
  EXPECT_EQ(ended.key_type, 13);
}

TEST_F(field_test, key_back_at_first_position_counts_as_a_change) {
  prepare(5, 10, "abcdefg");
  keys.key(platform::key_enter)
      .extended(platform::scan_up)
      .key(platform::key_esc);  // Enter to row 2, Up back to the start, ESC there
  edit();
  EXPECT_TRUE(ended.changed);
  EXPECT_EQ(text(), "abcdefg");
}

TEST_F(field_test, keys_away_from_first_position_do_not_count_as_a_change) {
  prepare(5, 10, "abcdefg");
  keys.key(platform::key_enter)
      .extended(platform::scan_down);  // Enter at the start, Down read on the second row
  edit();
  EXPECT_FALSE(ended.changed);
  EXPECT_EQ(ended.key, 255);
  EXPECT_EQ(ended.key_type, 80);
}

// One edit from a prepared field: what eline, the screen and the edit state hold afterwards.
struct edit_case {
  const char* name;
  int line_length, entry_length;
  std::string stored;
  std::function<void(scripted_keys&)> keys;
  std::string text;  // eline from its start
  bool whole;        // text is all of eline up to its NUL, not only its start
  std::vector<std::pair<int, std::string>> rows;  // field row, its first columns on the screen
  std::optional<std::array<int, 3>> position;     // e_pos, row, col
  std::optional<int> key_type;
  std::function<void(const field_test&)> more;  // checks of their own
};

void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

class edit_cases : public field_test, public ::testing::WithParamInterface<edit_case> {};

TEST_P(edit_cases, leave_eline_screen_and_position_as_expected) {
  const edit_case& c = GetParam();
  prepare(c.line_length, c.entry_length, c.stored);
  c.keys(keys);
  edit();
  if (c.whole) {
    EXPECT_EQ(text(), c.text);
  } else {
    EXPECT_EQ(std::string(eline, c.text.size()), c.text);
  }
  for (const auto& [r, shown] : c.rows) {
    EXPECT_EQ(screen_row(r).substr(0, shown.size()), shown) << r;
  }
  if (c.position) expect_position((*c.position)[0], (*c.position)[1], (*c.position)[2]);
  if (c.key_type) {
    EXPECT_EQ(ended.key_type, *c.key_type);
  }
  if (c.more) c.more(*this);
}

// Cursor keys: where they lead and what they redraw.
// clang-format off
const edit_case cursor_cases[] = {
    {"left_and_up_at_first_position_do_nothing", 5, 10, "abcdefg",
     [](scripted_keys& k) { k.extended(platform::scan_left).extended(platform::scan_up).type("x").key(platform::key_esc); },
     "xbcdefg", true, {{0, "xbcde"}}, std::array{1, 1, 0}, std::nullopt, nullptr},
    {"backspace_at_row_start_erases_last_character_of_row_above", 5, 10, "abcdefghi",
     [](scripted_keys& k) { k.extended(platform::scan_down).key(platform::key_backspace).key(platform::key_esc); }, "abcd fghi", true,
     {{0, "abcd "}, {1, "fghi "}}, std::array{4, 4, 0}, std::nullopt, nullptr},
    {"left_across_rows_redraws_without_erasing", 5, 10, "abcdefghi",
     [](scripted_keys& k) {
       k.key(platform::key_enter).extended(platform::scan_left).extended(platform::scan_left).type("Z").key(platform::key_esc);
     },
     "abcZefghi", true, {{0, "abcZe"}}, std::array{4, 4, 0}, std::nullopt, nullptr},
    {"right_steps_over_stored_text_and_stops_at_its_nul", 10, 10, "ab",
     [](scripted_keys& k) {
       k.extended(platform::scan_right).extended(platform::scan_right).extended(platform::scan_right).extended(platform::scan_right);
       k.type("X").key(platform::key_enter);
     },
     "abX      ", true, {{0, "abX "}}, std::nullopt, 13, nullptr},
    // xy at row 2 columns 0-1, then Up to row 1 column 2, Q there; nothing is redrawn.
    {"up_keeps_the_column_and_nothing_is_redrawn", 5, 15, "abcdefghijklmno",
     [](scripted_keys& k) {
       k.extended(platform::scan_down).extended(platform::scan_down).type("xy").extended(platform::scan_up).type("Q").key(platform::key_esc);
     },
     "abcdefgQijxymno", true, {}, std::array{8, 3, 1}, std::nullopt, nullptr},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(cursor, edit_cases, ::testing::ValuesIn(cursor_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Word wrap: a word reaching the end of a row is carried to the next one when a blank stands
// before it in its row and it fits there.
// clang-format off
const edit_case wrap_cases[] = {
    {"two_rows_of_five_carry_a_partial_word", 5, 10, "",
     [](scripted_keys& k) { k.type("ab cd").key(platform::key_esc); }, "ab   cd", false,
     {{0, "ab   "}, {1, "cd   "}}, std::array{7, 2, 1}, 27,
     [](const field_test& t) {
       EXPECT_EQ(t.con.at(13, 5).attr, field_attr);  // the cleared columns in the field colours
     }},
    {"carried_word_replaces_what_the_next_row_held", 5, 10, "abcdefghij",
     [](scripted_keys& k) { k.type("ab cd").key(platform::key_esc); }, "ab   cdhij", true, {{1, "cdhij"}},
     std::nullopt, std::nullopt, nullptr},
    {"blank_in_last_column_of_a_row_carries_nothing", 5, 10, "",
     [](scripted_keys& k) { k.type("abcd ").key(platform::key_esc); }, "abcd ", false, {}, std::array{5, 0, 1},
     std::nullopt, nullptr},
    // A word with no blank before it in its row stays put; the edit goes on in the next row.
    {"word_filling_its_row_is_not_carried", 5, 15, "",
     [](scripted_keys& k) { k.type("abcdefghijk").key(platform::key_esc); }, "abcdefghijk", false,
     {{0, "abcde"}, {1, "fghij"}, {2, "k    "}}, std::array{11, 1, 2}, std::nullopt, nullptr},
    // A word longer than the room of a shorter last row stays put and loses nothing.
    {"word_longer_than_short_last_row_is_not_carried", 5, 7, "",
     [](scripted_keys& k) { k.type("a bcdxy"); }, "a bcdxy", true, {{0, "a bcd"}}, std::nullopt,
     'y',
     [](const field_test& t) {
       EXPECT_EQ(t.con.at(10, 6).ch, 'x');
       EXPECT_EQ(t.con.at(11, 6).ch, 'y');
       EXPECT_EQ(t.con.at(12, 6).attr, 0x07);  // beyond the field's 7 positions nothing is written
       EXPECT_EQ(t.ended.key, 'y');
       EXPECT_EQ(t.eline[7], '\0');
     }},
    {"word_exactly_filling_short_last_row_is_carried_and_ends_the_edit", 5, 7, "",
     [](scripted_keys& k) { k.type("ab cd").key('Q'); }, "ab   cd", true, {{1, "cd"}},
     std::nullopt, 'd',
     [](const field_test& t) {
       EXPECT_EQ(t.ended.key, 'd');
       EXPECT_EQ(t.state().e_pos, 7);
       EXPECT_EQ(t.keys.remaining(), 1u);  // the next key is left for the form
     }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(wrap, edit_cases, ::testing::ValuesIn(wrap_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Painting lays a multi-row text out as stored, without wrapping its words.
TEST_F(field_test, multi_row_text_is_painted_as_stored) {
  prepare(5, 15, "abc defghijk");
  EXPECT_EQ(text(), "abc defghijk");
  EXPECT_EQ(screen_row(0), "abc d");
  EXPECT_EQ(screen_row(1), "efghi");
  EXPECT_EQ(screen_row(2), "jk   ");
  expect_position(12, 2, 2);
}

TEST_F(field_test, stored_enter_cannot_push_painting_past_the_field) {
  // A stored 13 moves the paint to the next row ahead of the text being read.
  prepare(5, 7, "a\rbcdefgh");
  EXPECT_EQ(eline[7], '\0');
  EXPECT_EQ(state().e_pos, 7);
  EXPECT_EQ(con.at(12, 6).attr, 0x07);
}

struct leave_case {
  const char* name;
  int line_length, entry_length;
  const char* stored;
  std::vector<int> script;
  int key, key_type, changed;
};

void PrintTo(const leave_case& c, std::ostream* os) { *os << c.name; }

class leave_cases : public field_test, public ::testing::WithParamInterface<leave_case> {};

TEST_P(leave_cases, key_key_type_and_changed) {
  const leave_case& c = GetParam();
  prepare(c.line_length, c.entry_length, c.stored);
  for (int k : c.script) keys.key(k);
  edit();
  EXPECT_EQ(ended.key, c.key);
  EXPECT_EQ(ended.key_type, c.key_type);
  EXPECT_EQ(ended.changed, c.changed == 1);
  EXPECT_FALSE(keys.ran_out());
  EXPECT_EQ(keys.remaining(), 0u);
  EXPECT_EQ(state().e_pos, state().line * layout.line_length + state().column);
}

// clang-format off
const leave_case leave_table[] = {
    {"esc", 10, 10, "abc", {27}, 255, 27, 1},
    {"f1", 10, 10, "abc", {0, 59}, 255, 59, 1},
    {"f2", 10, 10, "abc", {0, 60}, 255, 60, 1},
    {"f3", 10, 10, "abc", {0, 61}, 255, 61, 1},
    {"f4", 10, 10, "abc", {0, 62}, 255, 62, 1},
    {"home", 10, 10, "abc", {0, 71}, 255, 71, 1},
    {"pgup", 10, 10, "abc", {0, 73}, 255, 73, 1},
    {"end", 10, 10, "abc", {0, 79}, 255, 79, 1},
    {"pgdn", 10, 10, "abc", {0, 81}, 255, 81, 1},
    {"f1_after_moving_keeps_changed_0", 10, 20, "abc", {13, 0, 59}, 255, 59, 0},
    {"down_on_one_row_field", 10, 10, "abc", {0, 80}, 255, 80, 1},
    {"down_on_last_row", 5, 10, "abc", {13, 0, 80}, 255, 80, 0},
    {"down_onto_missing_column", 5, 7, "", {'a', 'b', 'c', 0, 80}, 0, 80, 1},
    {"enter_on_one_row_field", 10, 10, "abc", {'x', 13}, 13, 13, 1},
    {"enter_on_last_row", 5, 10, "", {0, 80, 13}, 13, 13, 1},
    {"character_into_last_position", 3, 3, "", {'x', 'y', 'z'}, 'z', 'z', 1},
    {"semicolon_into_last_position_reads_as_f1_code", 3, 3, "", {'x', 'y', ';'}, ';', 59, 1},
    {"right_retypes_into_last_position", 3, 3, "abc", {0, 77, 0, 77, 0, 77}, 'c', 'c', 1},
    {"typed_255", 10, 10, "abc", {'x', 255}, 255, 255, 1},
    {"typed_255_first", 10, 10, "abc", {255}, 255, 255, 1},
    {"unused_keys_do_nothing", 10, 10, "abc",
     {0, 63, 0, 68, 0, 69, 0, 70, 0, 74, 0, 76, 0, 78, 0, 82, 0, 83, 0, 58, 0, 82, 0, 132, 13},
     13, 13, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(leave, leave_cases, ::testing::ValuesIn(leave_table),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(field_test, unused_keys_leave_text_and_position_alone) {
  prepare(10, 10, "abc");
  keys.extended(platform::scan_f5)
      .extended(platform::scan_f10)
      .extended(platform::scan_insert)
      .extended(platform::scan_delete);
  keys.key(platform::key_esc);
  edit();
  EXPECT_EQ(text(), "abc");
  EXPECT_EQ(screen_row(0), "abc       ");
  expect_position(0, 0, 0);
}

TEST_F(field_test, character_typed_into_last_position_is_shown_and_stored) {
  prepare(3, 3, "");
  keys.type("xyz").key('!');
  edit();
  EXPECT_EQ(text(), "xyz");
  EXPECT_EQ(screen_row(0), "xyz");
  EXPECT_EQ(keys.remaining(), 1u);
}

// Checks the edit state each time the editor asks for a key, and plays random keys.
class checking_keys : public platform::key_source {
 public:
  checking_keys(const field_editor& editor, std::mt19937& random) : ed_(editor), rng_(random) {}

  int getch() override {
    const edit_state at = ed_.state();
    const field_layout& layout = ed_.layout();
    EXPECT_EQ(at.e_pos, at.line * layout.line_length + at.column);
    if (!pending_scan_) {
      // The edit loop only asks for a key at a place inside the field.
      EXPECT_GE(at.column, 0);
      EXPECT_LT(at.column, layout.line_length);
      EXPECT_GE(at.line, 0);
      EXPECT_LT(at.line, at.last_line);
      EXPECT_GE(at.e_pos, 0);
      EXPECT_LT(at.e_pos, layout.entry_length);
    }
    if (pending_scan_) {
      pending_scan_ = false;
      return pick({59, 60, 61, 62, 63, 68, 71, 72, 72, 73, 75, 75,
                   77, 77, 77, 79, 80, 80, 81, 82, 83, 0,  200});
    }
    ++reads;
    if (reads > 400) return 27;  // make sure a long run ends
    const int r = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (r < 40) return pick({'a', 'b', 'c', 'x', 'y', ' ', ' ', ' ', 0x82, 0xFF - 1});
    if (r < 55) {
      pending_scan_ = true;
      return 0;
    }
    if (r < 70) return 8;
    if (r < 80) return 13;
    if (r < 82) return 27;
    if (r < 83) return 255;
    return std::uniform_int_distribution<int>(1, 254)(rng_);
  }

  int reads = 0;

 private:
  int pick(std::initializer_list<int> from) {
    const auto i = std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_);
    return *(from.begin() + i);
  }

  const field_editor& ed_;
  std::mt19937& rng_;
  bool pending_scan_ = false;
};

TEST(field_editor_sweep, state_and_bounds_hold_for_random_geometries_and_keys) {
  std::mt19937 rng(20240601);
  for (int trial = 0; trial < 3000; ++trial) {
    platform::text_console con;
    field_editor ed(con);
    checking_keys keys(ed, rng);
    con.attach(&keys, nullptr);

    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    field_layout layout;
    layout.line_length = trial % 10 == 0 ? uniform(20, 80) : uniform(1, 9);
    const int max_rows = 20;
    layout.entry_length = std::min(299, uniform(1, layout.line_length * max_rows));
    layout.pos_x = uniform(1, 81 - layout.line_length);
    layout.pos_y = uniform(1, 3);
    layout.fground = 14;
    layout.bground = 1;

    // Bytes past the field carry a mark that must survive.
    char eline[eline_size];
    std::memset(eline, 0x5A, sizeof eline);
    clear_eline(eline, layout.entry_length);
    const int stored_length = uniform(0, layout.entry_length + 5);
    for (int i = 0; i < stored_length && i < 299; ++i) {
      const int b = uniform(0, 9) == 0 ? uniform(1, 255) : "abc de fghij "[uniform(0, 12)];
      eline[i] = static_cast<char>(b);
    }
    eline[std::min(stored_length, 299)] = '\0';
    const std::string after_field(eline + layout.entry_length + 1, eline + 300);

    const int pos_x = layout.pos_x, pos_y = layout.pos_y, line_length = layout.line_length,
              entry_length = layout.entry_length;
    ed.recall_entry(layout, eline);
    EXPECT_EQ(ed.state().e_pos, ed.state().line * line_length + ed.state().column);
    const field_edit ended = ed.edit_field(layout, eline);
    const edit_state at = ed.state();
    EXPECT_EQ(at.e_pos, at.line * line_length + at.column);

    // Nothing at or past entry_length but the terminator; the fields next to eline intact.
    EXPECT_EQ(eline[entry_length], '\0');
    EXPECT_EQ(std::string(eline + entry_length + 1, eline + 300), after_field);
    // The geometry the editor worked with stayed the one it was given.
    EXPECT_EQ(ed.layout().pos_x, pos_x);
    EXPECT_EQ(ed.layout().pos_y, pos_y);
    EXPECT_EQ(ed.layout().line_length, line_length);
    EXPECT_EQ(ed.layout().entry_length, entry_length);
    EXPECT_TRUE(ended.key == 255 || at.e_pos >= entry_length || at.line >= at.last_line);
    // What the edit returned is where it stopped.
    EXPECT_EQ(ended.key, at.key);
    EXPECT_EQ(ended.key_type, at.key_type);
    EXPECT_EQ(ended.changed, at.changed);

    // The screen was only written inside the field's positions.
    for (int y = 1; y <= platform::text_console::rows; ++y) {
      for (int x = 1; x <= platform::text_console::columns; ++x) {
        const int r = y - pos_y, c = x - pos_x;
        const bool in_field =
            r >= 0 && c >= 0 && c < line_length && r * line_length + c < entry_length;
        if (!in_field) {
          ASSERT_EQ(con.at(x, y).attr, 0x07) << "cell " << x << "," << y << " trial " << trial;
        }
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "trial " << trial << " line_length " << line_length << " entry_length "
                    << entry_length;
      return;
    }
  }
}

}  // namespace
