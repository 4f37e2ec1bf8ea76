// The real kovcfg without a terminal: --print and --set on real files, the record --set writes
// against the one the form saves for the same values, and the refusals that write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/messages.h"
#include "support/vterm_session.h"

namespace kov_e2e {
namespace {

namespace fs = std::filesystem;
using args = std::vector<std::string>;

const std::string kovcfg_binary = KOVCFG_BINARY;

struct run_result {
  exit_status status;
  std::string out, err;
};

class kovcfg_settings_run : public ::testing::Test {
 protected:
  // kovcfg with these arguments in `work` (the test's directory unless given), no terminal.
  run_result kovcfg(const args& arguments, const std::map<std::string, std::string>& env = {},
                    const fs::path& work = {}, const args& prefix = {}) {
    plain_setup setup;
    setup.launch.argv = prefix;
    setup.launch.argv.push_back(kovcfg_binary);
    setup.launch.argv.insert(setup.launch.argv.end(), arguments.begin(), arguments.end());
    setup.launch.work_dir = work.empty() ? dir.path() : work;
    setup.launch.env = env;
    // Fresh files each run: the streams are appended to.
    fs::remove(streams / "out");
    fs::remove(streams / "err");
    setup.stdout_path = streams / "out";
    setup.stderr_path = streams / "err";
    plain_process p(setup);
    auto st = p.wait_exit();
    EXPECT_TRUE(st.has_value()) << "kovcfg did not end";
    run_result r{st.value_or(exit_status{}), read_file(streams / "out"),
                 read_file(streams / "err")};
    EXPECT_FALSE(r.status.signaled) << r.status.signal;
    return r;
  }

  void write_bytes(const std::string& bytes) { dir.write("kov.cfg", bytes); }

  temp_dir dir;
  temp_dir streams;  // the child's output, outside the directory it works in
};

const std::map<std::string, std::string> utf8{{"LC_ALL", "C.UTF-8"}};

TEST_F(kovcfg_settings_run, print_on_a_missing_kov_cfg_says_so_and_creates_nothing) {
  const run_result r = kovcfg({"--print"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kovcfg: kov.cfg: No such file or directory\n");
  EXPECT_FALSE(dir.exists("kov.cfg"));
}

TEST_F(kovcfg_settings_run, set_provisions_a_runner_from_nothing_and_print_reads_it) {
  const run_result set = kovcfg({"--set", "target_dir=/srv/caf\xc3\xa9", "target=*.trg",
                                 "dos1=mv %3 done/", "enable_delay=5", "detect_delay=-1"},
                                utf8);
  EXPECT_EQ(set.status.code, 0) << set.err;
  // The output is the script's: the creation is said on the standard error.
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, messages::creating);
  std::string want(884, '\0');
  want.replace(0, 9, "/srv/caf\x82");
  want.replace(120, 5, "*.trg");
  want.replace(240, 11, "mv %3 done/");
  want[880] = '\xff';
  want[881] = '\xff';
  want[882] = 5;
  EXPECT_EQ(dir.read("kov.cfg"), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const run_result print = kovcfg({"--print"}, utf8);
  EXPECT_EQ(print.status.code, 0) << print.err;
  EXPECT_EQ(print.out,
            "detect_delay=-1\nenable_delay=5\ntarget_dir=/srv/caf\xc3\xa9\ntarget=*.trg\n"
            "dos1=mv %3 done/\ndos2=\nenable=\ndos3=\ndos4=\n");
  EXPECT_EQ(print.err, "");
}

TEST_F(kovcfg_settings_run, a_refused_setting_writes_nothing_and_ends_with_status_2) {
  struct refused_case {
    const char* name;
    args arguments;
    std::string message;
  };
  const refused_case cases[] = {
      {"unknown_name", {"--set", "dos1=ok", "colour=blue"}, "no setting called \"colour\""},
      {"number_too_big", {"--set", "detect_delay=40000"}, "detect_delay: 40000 is outside"},
      {"not_a_number", {"--set", "enable_delay=soon"}, "enable_delay: \"soon\" is not a number"},
      {"too_long", {"--set", "target=" + std::string(120, 't')}, "target: longer than the 119"},
      {"no_code_page_character", {"--set", "dos2=5 \xe2\x82\xac"}, "has no code page 437"},
      {"no_setting_at_all", {"--set"}, "kovcfg: --set needs at least one NAME=VALUE; usage:"},
      {"print_with_an_argument", {"--print", "dos1"}, "kovcfg: unexpected argument 'dos1'"},
  };
  for (bool existing : {false, true}) {
    for (const refused_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (existing ? " on an existing kov.cfg" : ""));
      fs::remove(dir / "kov.cfg");
      std::string before;
      if (existing) {
        write_record(dir / "kov.cfg", {"--dos1", "keep", "--detect-delay", "3"});
        before = dir.read("kov.cfg");
      }
      const run_result r = kovcfg(c.arguments, utf8);
      EXPECT_EQ(r.status.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // A refusal is one line.
      EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
      EXPECT_EQ(dir.exists("kov.cfg"), existing);
      if (existing) {
        EXPECT_EQ(dir.read("kov.cfg"), before);
      }
    }
  }
}

// A command line kovcfg does not take ends with the reason and the usage on the standard error
// and status 2, before the terminal or kov.cfg is looked at: a typo neither opens the form nor
// says that a terminal is needed.
TEST_F(kovcfg_settings_run, a_command_line_it_does_not_take_ends_with_the_usage_and_status_2) {
  const std::string usage = "usage: kovcfg [--print | --set NAME=VALUE... | --help | --version]";
  const struct {
    args arguments;
    std::string reason;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--prnit"}, "unknown option '--prnit'"},
      {{"-x"}, "unknown option '-x'"},
      {{"kov.cfg"}, "unexpected argument 'kov.cfg'"},
      {{"--version", "extra"}, "unexpected argument 'extra'"},
      {{"--help", "--print"}, "option '--print' comes first"},
      {{"--", "--help"}, "unexpected argument '--help'"},
      {{"--set"}, "--set needs at least one NAME=VALUE"},
      {{"--print", "extra"}, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const run_result r = kovcfg(c.arguments);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "kovcfg: " + c.reason + "; " + usage + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

// The reasons quote what was typed with its controls escaped: a name, a value, an option or a
// character without a code page 437 glyph sends no control to the terminal (before, an OSC
// sequence in a name retitled the terminal, a CSI cleared it).
TEST_F(kovcfg_settings_run, the_messages_escape_the_controls_they_quote) {
  const struct {
    args arguments;
    std::string shown;
  } cases[] = {
      {{"--set", "x\x1b]0;owned\x07=1"}, "no setting called \"x\\x1b]0;owned\\x07\""},
      {{"--set", "enable_delay=\x1b[2J"}, "enable_delay: \"\\x1b[2J\" is not a number"},
      {{"--set",
        "dos1=\xc2\x9b"
        "2J"},
       "\"\\xc2\\x9b\" has no code page 437 character"},
      {{"--bogus\x9b"
        "2J"},
       "unknown option '--bogus\\x9b2J'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const run_result r = kovcfg(c.arguments, utf8);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x07\x1b"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  }
}

// In a terminal, too, an unknown option gives the usage instead of the form.
TEST_F(kovcfg_settings_run, an_unknown_option_in_a_terminal_does_not_open_the_form) {
  session_setup setup;
  setup.argv = {kovcfg_binary, "--bogus"};
  setup.work_dir = dir.path();
  vterm_session s(setup);
  auto st = s.wait_exit(std::chrono::seconds(5));
  ASSERT_TRUE(st.has_value()) << s.screen_text();
  EXPECT_EQ(st->code, 2);
  EXPECT_NE(s.screen_text().find("kovcfg: unknown option '--bogus'"), std::string::npos)
      << s.screen_text();
  EXPECT_EQ(s.screen_text().find("F1 to SAVE and EXIT"), std::string::npos) << s.screen_text();
  EXPECT_FALSE(dir.exists("kov.cfg"));
}

// Every byte a text can hold, printed and set back into a zero-filled record, in a UTF-8 and
// in an ASCII locale.
TEST_F(kovcfg_settings_run, every_record_prints_and_reads_back_exactly) {
  std::string original(884, '\0');
  int b = 1;
  const std::size_t text_end[] = {120, 240, 368, 496, 624, 752, 880};
  std::size_t start = 0;
  for (std::size_t end : text_end) {
    for (std::size_t i = start; i + 1 < end; ++i) {
      original[i] = static_cast<char>(b);
      b = b == 255 ? 1 : b + 1;
    }
    start = end;
  }
  original[880] = '\x00';
  original[881] = '\x80';
  original[882] = '\xff';
  original[883] = '\x7f';
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    const std::map<std::string, std::string> env{{"LC_ALL", locale}};
    write_bytes(original);
    const run_result print = kovcfg({"--print"}, env);
    ASSERT_EQ(print.status.code, 0) << print.err;
    args set{"--set"};
    for (std::size_t at = 0, next; at < print.out.size(); at = next + 1) {
      next = print.out.find('\n', at);
      ASSERT_NE(next, std::string::npos);
      set.push_back(print.out.substr(at, next - at));
    }
    ASSERT_EQ(set.size(), 10u) << print.out;
    write_bytes(std::string(884, '\0'));
    const run_result r = kovcfg(set, env);
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(dir.read("kov.cfg") == original) << print.out;
  }
}

// --set saves as F1 does: through a link resolved once, and into the file itself where the
// user may write it but not the directory.
TEST_F(kovcfg_settings_run, set_saves_through_a_link_and_in_place_as_the_form_does) {
  fs::create_directory(dir / "real");
  write_record(dir / "real" / "kov.cfg", {"--dos1", "old"});
  fs::create_symlink("real/kov.cfg", dir / "kov.cfg");
  run_result r = kovcfg({"--set", "dos1=new"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "kov.cfg"));
  EXPECT_EQ(dir.read("real/kov.cfg").substr(240, 4), std::string("new\0", 4));

  fs::remove(dir / "kov.cfg");
  write_record(dir / "kov.cfg", {"--dos1", "old"});
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "kov.cfg", fs::perms(0666));
  r = kovcfg({"--set", "dos2=by nobody"}, {}, {},
             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(dir.read("kov.cfg").substr(368, 10), std::string("by nobody\0", 10));

  // A file the user may only read is not replaced: the reason, status 1.
  fs::permissions(dir / "kov.cfg", fs::perms(0644));
  const std::string before = dir.read("kov.cfg");
  r = kovcfg({"--set", "dos2=refused"}, {}, {},
             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, messages::kovcfg_save_failed + "kov.cfg: Permission denied\n");
  EXPECT_EQ(dir.read("kov.cfg"), before);
}

// The form, driven in a terminal to some values, and --set given the same values, start from
// the same file with leftovers behind every text and bytes past the record: both files come
// out byte for byte the same.
TEST_F(kovcfg_settings_run, set_writes_the_record_the_form_saves_for_the_same_values) {
  std::string start(1000, '\xab');
  const std::size_t text_at[] = {0, 120, 240, 368, 496, 624, 752};
  for (std::size_t at : text_at) start[at] = '\0';
  start.replace(120, 6, std::string("*.old\0", 6));
  start.replace(624, 5, std::string("sync\0", 5));
  start.replace(880, 4, std::string("\x00\x00\x00\x00", 4));

  temp_dir form_dir;
  form_dir.write("kov.cfg", start);
  session_setup setup;
  setup.argv = {kovcfg_binary};
  setup.work_dir = form_dir.path();
  vterm_session s(setup);
  auto at = [&](int row, int col) {
    return s.wait_until([&] { return s.cursor() == cursor_pos{row, col}; });
  };
  ASSERT_TRUE(s.wait_for_text("F1 to SAVE and EXIT")) << s.screen_text();
  ASSERT_TRUE(at(2, 48));
  s.send("12\r");
  ASSERT_TRUE(at(3, 48));
  s.send("300\r");  // fills the field: the next key goes to TARGET Directory
  ASSERT_TRUE(at(5, 10));
  s.send("/tmp/in\r");
  ASSERT_TRUE(at(7, 10));
  s.send("\r");
  ASSERT_TRUE(at(9, 10));
  s.send("echo %2\r");
  ASSERT_TRUE(at(11, 10));
  s.send("\r");
  ASSERT_TRUE(at(13, 10));
  s.send("/bin/true");
  s.send("\033OP");
  ASSERT_TRUE(s.wait_for_text(messages::saved)) << s.screen_text();
  auto st = s.wait_exit();
  ASSERT_TRUE(st.has_value() && !st->signaled && st->code == 0);
  const std::string by_form = form_dir.read("kov.cfg");
  ASSERT_EQ(by_form.size(), 884u);

  write_bytes(start);
  // A command typed over the blanks the field was cleared to keeps them.
  const run_result r =
      kovcfg({"--set", "detect_delay=12", "enable_delay=300", "target_dir=/tmp/in",
              "dos1=echo %2" + std::string(52, ' '), "enable=/bin/true" + std::string(50, ' ')});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(dir.read("kov.cfg") == by_form)
      << "form: " << kovcfg({"--print"}, {}, form_dir.path()).out
      << "set:  " << kovcfg({"--print"}).out;
}

// Both programs, cut short at the first byte they write while creating kov.cfg (a file-size
// limit of 0, SIGXFSZ at its default): no half-written kov.cfg is left for the next start.
TEST_F(kovcfg_settings_run, a_creation_cut_short_leaves_no_kov_cfg) {
  for (const args& program : {args{KOV_BINARY}, args{kovcfg_binary, "--set", "dos1=x"}}) {
    SCOPED_TRACE(program[0]);
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    plain_setup setup;
    setup.launch.argv = {"/bin/sh", "-c", "trap - XFSZ; ulimit -f 0; exec \"$@\"", "sh"};
    setup.launch.argv.insert(setup.launch.argv.end(), program.begin(), program.end());
    setup.launch.work_dir = dir.path();
    setup.stdout_path = streams / "out";
    setup.stderr_path = streams / "err";
    plain_process p(setup);
    auto st = p.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->signaled && st->signal == SIGXFSZ)
        << (st->signaled ? st->signal : st->code) << read_file(streams / "err");
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

}  // namespace
}  // namespace kov_e2e
