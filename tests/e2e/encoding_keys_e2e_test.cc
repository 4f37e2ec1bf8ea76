// The real kovcfg and kov in a pseudo-terminal: text typed in the locale's character set is
// stored as code page 437 and acted on by kov in the locale's set again; keys that only begin
// with ESC (Alt+x, a terminal's reply) are never ESC; and the form on terminals it cannot use,
// or that shrink while it is up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/latin1_locale.h"
#include "support/messages.h"
#include "support/vterm_session.h"

namespace kov_e2e {
namespace {

namespace fs = std::filesystem;
using args = std::vector<std::string>;

const std::string f1 = "\033OP";
const std::string esc = "\033";
// What a terminal answers when a program asks for its version (XTVERSION) and its kind (DA1).
const std::string version_reply = "\033P>|xterm(390)\033\\";
const std::string kind_reply = "\033[?64;1;2;6;9;15;18;21;22c";

// One text field of a saved kov.cfg, as its bytes up to the first NUL.
std::string field_of(const std::string& record, std::size_t offset, std::size_t size) {
  if (record.size() < offset + size) return "(no record)";
  const std::string field = record.substr(offset, size);
  return field.substr(0, field.find('\0'));
}
constexpr std::size_t target_dir_at = 0, target_at = 120, dos1_at = 240, dos2_at = 368;
std::string rtrim(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

class encoding_keys : public ::testing::Test {
 protected:
  session_setup setup_for(const std::string& program, std::map<std::string, std::string> env = {}) {
    session_setup setup;
    setup.argv = {program};
    setup.work_dir = dir.path();
    if (!env.count("LANG")) env["LANG"] = "C.UTF-8";
    setup.env = env;
    setup.env_unset = {"LC_ALL", "LC_CTYPE", "COMSPEC", "ESCDELAY"};
    return setup;
  }
  std::unique_ptr<vterm_session> form(std::map<std::string, std::string> env = {}) {
    return std::make_unique<vterm_session>(setup_for(KOVCFG_BINARY, std::move(env)));
  }
  static bool form_ready(const vterm_session& s) {
    return s.row_text(24).find("F1 to SAVE and EXIT") != std::string::npos &&
           s.cursor() == cursor_pos{2, 48};
  }
  // Waits for the form, or fails the test.
  static void wait_form(vterm_session& s) {
    ASSERT_TRUE(s.wait_until([&] { return form_ready(s); })) << s.screen_text();
  }
  static void save_and_end(vterm_session& s) {
    s.send(f1);
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value()) << s.screen_text();
    EXPECT_EQ(st->code, 0);
    EXPECT_NE(s.raw_output().find(messages::saved), std::string::npos) << s.screen_text();
  }
  std::string record() { return dir.read("kov.cfg"); }
  // The waiting line's dots so far: one per poll that found nothing.
  static std::size_t dots(const vterm_session& s) {
    const std::string& out = s.raw_output();
    const auto at = out.find("Waiting (ESC to Exit)");
    return at == std::string::npos ? 0 : count_of(out.substr(at), ".");
  }
  // kov runs at least two more polls, each of which reads the keys waiting, and is still there.
  static void still_running_after_two_polls(vterm_session& s) {
    const std::size_t before = dots(s);
    EXPECT_TRUE(s.wait_until([&] { return s.exited() || dots(s) >= before + 2; }))
        << s.screen_text();
    EXPECT_FALSE(s.exited()) << "kov ended:\n" << s.screen_text();
  }

  temp_dir dir;
};

// Typed as UTF-8 in the real form, stored as code page 437, then acted on by the real kov: the
// directory "café" and a pattern whose '?' stands for "é" find the UTF-8 file, and the command
// writes the UTF-8 text.
TEST_F(encoding_keys, text_typed_in_the_form_is_what_kov_finds_and_runs) {
  write_record(dir / "kov.cfg", {});
  fs::create_directories(dir / "caf\xc3\xa9");
  auto s = form();
  wait_form(*s);
  s->send("1\r\r");
  s->send("caf\xc3\xa9\r");
  s->send("b?.trg\r");
  s->send("echo caf\xc3\xa9 %2 >out.txt\r");
  s->send("rm %3");
  save_and_end(*s);
  const std::string saved = record();
  EXPECT_EQ(field_of(saved, target_dir_at, 120), "caf\x82");
  EXPECT_EQ(field_of(saved, target_at, 120), "b?.trg");
  EXPECT_EQ(rtrim(field_of(saved, dos1_at, 128)), "echo caf\x82 %2 >out.txt");

  dir.write("caf\xc3\xa9/b\xc3\xa9.trg", "");
  vterm_session runner(setup_for(KOV_BINARY));
  EXPECT_TRUE(eventually([&] { return !dir.exists("caf\xc3\xa9/b\xc3\xa9.trg"); }))
      << runner.screen_text();
  EXPECT_TRUE(runner.wait_for_text("Executing DOS 2 Command")) << runner.screen_text();
  EXPECT_TRUE(eventually([&] { return dir.read("out.txt") == "caf\xc3\xa9 b\xc3\xa9.trg\n"; }))
      << "out.txt: " << dir.read("out.txt");
  runner.send(esc);
  auto st = runner.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

// A character code page 437 has no byte for rings the terminal's bell and is not stored.
TEST_F(encoding_keys, a_character_the_record_cannot_hold_rings_the_bell) {
  write_record(dir / "kov.cfg", {});
  auto s = form();
  wait_form(*s);
  s->send("\r\r");  // to TARGET Directory
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{5, 10}; })) << s->screen_text();
  const std::size_t bells = count_of(s->raw_output(), "\a");
  s->send("a\xe2\x82\xac");  // a€
  ASSERT_TRUE(s->wait_until([&] { return count_of(s->raw_output(), "\a") > bells; })) << "no bell";
  s->send(
      "\xc3\xb8"
      "b");  // øb
  ASSERT_TRUE(s->wait_until([&] { return count_of(s->raw_output(), "\a") > bells + 1; }))
      << "no second bell";
  save_and_end(*s);
  EXPECT_EQ(field_of(record(), target_dir_at, 120), "ab");
}

// In a Latin-1 locale the terminal sends and shows Latin-1: a typed 0xE9 is é (0x82 in the
// record), a stored é is shown as 0xE9, and a stored character Latin-1 lacks as '?'.
TEST_F(encoding_keys, latin1_terminal_types_and_shows_latin1) {
  const auto& latin1 = test_support::latin1();
  if (!latin1) GTEST_SKIP() << latin1.why_not;
  write_record(dir / "kov.cfg", {"--dos1", "x\x82y\xe0z"});  // é, α
  std::map<std::string, std::string> env{{"LANG", latin1.name}};
  if (!latin1.locpath.empty()) env["LOCPATH"] = latin1.locpath;
  auto s = form(env);
  ASSERT_TRUE(s->wait_until([&] {
    return s->raw_output().find("F1 to SAVE and EXIT") != std::string::npos &&
           s->cursor() == cursor_pos{2, 48};
  })) << s->raw_output();
  EXPECT_NE(s->raw_output().find("x\xe9y?z"), std::string::npos) << s->raw_output();
  s->send("\r\r");
  s->send("caf\xe9");
  save_and_end(*s);
  const std::string saved = record();
  EXPECT_EQ(field_of(saved, target_dir_at, 120), "caf\x82");
  EXPECT_EQ(field_of(saved, dos1_at, 128), "x\x82y\xe0z");
}

// Alt+x (ESC x) and a terminal's replies in a field are no keys at all: the edit goes on and F1
// saves it; before, they read as ESC and ended the form without saving.
TEST_F(encoding_keys, alt_keys_and_terminal_replies_in_the_form_are_ignored) {
  write_record(dir / "kov.cfg", {"--detect-delay", "3"});
  auto s = form();
  wait_form(*s);
  s->send("7\033x");
  s->send(version_reply);
  s->send(kind_reply);
  s->send("\033\033");  // Alt+ESC
  // Enter, read as a key of its own however it arrives after Alt+ESC: on to Enable Delay. Then
  // Alt+Down as xterm sends it, read as Down, which leaves that one-line field for TARGET
  // Directory (dropped, the cursor would stay; read as ESC, the form would end).
  s->send("\r\033[1;3B");
  ASSERT_TRUE(s->wait_until([&] {
    return s->cursor() == cursor_pos{5, 10};
  })) << "cursor at "
      << s->cursor().row << "," << s->cursor().col << "\n"
      << s->screen_text();
  EXPECT_FALSE(s->exited());
  save_and_end(*s);
  EXPECT_EQ(static_cast<unsigned char>(record()[880]), 7);
}

// kov: Alt+a, and a command's question to the terminal answered while kov waits, are read and
// dropped; only a lone ESC ends it.
TEST_F(encoding_keys, kov_ends_on_a_lone_esc_only) {
  write_record(dir / "kov.cfg",
               {"--target-dir", ".", "--target", "none.trg", "--detect-delay", "1"});
  vterm_session runner(setup_for(KOV_BINARY));
  ASSERT_TRUE(runner.wait_for_text("Waiting (ESC to Exit)")) << runner.screen_text();
  runner.send("\033a");
  still_running_after_two_polls(runner);
  runner.send(version_reply + kind_reply + "\033]11;rgb:0000/0000/0000\007");
  still_running_after_two_polls(runner);
  runner.send(esc);
  auto st = runner.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

// Ctrl-J is a line feed typed into the field, not Enter: the edit stays in DOS Command Line 1.
TEST_F(encoding_keys, ctrl_j_is_a_line_feed_in_a_field) {
  write_record(dir / "kov.cfg", {});
  auto s = form();
  wait_form(*s);
  s->send("\r\r\r\r");  // to DOS Command Line 1
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{9, 10}; })) << s->screen_text();
  s->send("x\ny");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{9, 13}; })) << s->screen_text();
  s->send("\r");  // Enter: on to DOS Command Line 2
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{11, 10}; })) << s->screen_text();
  save_and_end(*s);
  const std::string saved = record();
  EXPECT_EQ(rtrim(field_of(saved, dos1_at, 128)).substr(0, 3), "x\ny");
  EXPECT_EQ(rtrim(field_of(saved, dos2_at, 128)), "");
}

// Terminals the form cannot use are refused before anything is sent to them: the refusal is the
// first thing on the terminal, and kov.cfg is not touched.
TEST_F(encoding_keys, terminals_the_form_cannot_use_are_refused_before_any_set_up) {
  struct {
    const char* what;
    std::string term;
    int rows, cols;
    std::string message;
  } cases[] = {
      {"no cursor addressing", "dumb", 25, 80,
       "kovcfg: the terminal $TERM names (dumb) cannot place the cursor, which the form needs"},
      {"unknown", "no-such-terminal", 25, 80,
       "kovcfg: needs a terminal (standard input and output) that $TERM describes"},
      {"too small", "xterm-256color", 20, 70,
       "kovcfg: the terminal is 70x20; the form needs at least 80x25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    session_setup setup = setup_for(KOVCFG_BINARY, {{"TERM", c.term}});
    setup.rows = c.rows;
    setup.cols = c.cols;
    vterm_session s(setup);
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(s.raw_output().substr(0, c.message.size()), c.message)
        << testing::PrintToString(s.raw_output());
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

// A terminal whose size reads 0x0 takes LINES and COLUMNS.
TEST_F(encoding_keys, size_0x0_uses_lines_and_columns) {
  write_record(dir / "kov.cfg", {});
  for (bool with_env : {true, false}) {
    SCOPED_TRACE(with_env ? "LINES and COLUMNS set" : "not set");
    session_setup setup = setup_for("/bin/sh");
    setup.argv = {"/bin/sh", "-c", std::string("stty rows 0 cols 0 && exec ") + KOVCFG_BINARY};
    if (with_env) {
      setup.env["LINES"] = "25";
      setup.env["COLUMNS"] = "80";
    }
    vterm_session s(setup);
    if (with_env) {
      wait_form(s);
      s.send(esc);
      auto st = s.wait_exit();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->code, 0);
    } else {
      auto st = s.wait_exit();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->code, 1);
      EXPECT_TRUE(s.find_text("kovcfg: the terminal is 0x0")) << s.screen_text();
    }
  }
}

// Shrunk below 80x25 during the edit, the form says so where it can be seen and acts on no key;
// large enough again, the keys typed meanwhile count. Nothing is saved while it is small.
TEST_F(encoding_keys, shrinking_during_the_edit_holds_the_form_until_it_is_large_enough) {
  write_record(dir / "kov.cfg", {"--detect-delay", "3"});
  const std::string before = record();
  const auto file_now = [&] {
    struct stat st {};
    ::stat((dir / "kov.cfg").c_str(), &st);
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  const std::string untouched = file_now();
  auto s = form();
  wait_form(*s);
  s->resize(20, 60);
  ASSERT_TRUE(s->wait_for_text("needs at least 80x25")) << s->screen_text();
  EXPECT_TRUE(s->find_text("The terminal is 60x20")) << s->screen_text();
  s->send(f1);  // typed while small: held, not acted on
  s->resize(24, 80);
  ASSERT_TRUE(s->wait_for_text("is 80x24")) << s->screen_text();
  // Acted on, the F1 would save and end the form within moments: give it two seconds to.
  EXPECT_FALSE(
      s->wait_until([&] { return s->exited() || file_now() != untouched; }, milliseconds(2000)))
      << "saved while the terminal was too small";
  s->resize(25, 80);
  // Large enough again: the F1 typed meanwhile counts now.
  EXPECT_TRUE(s->wait_for_text("NEW DATA SAVED")) << s->screen_text();
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value()) << s->screen_text();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(record(), before);  // saved as it was: the resize changed nothing
}

}  // namespace
}  // namespace kov_e2e
