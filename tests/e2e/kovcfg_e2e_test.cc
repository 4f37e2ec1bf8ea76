// The real kovcfg in a pseudo-terminal read back through libvterm: the form cell by cell, edit
// sessions whose file kov then reads, ESC, a failed save, and terminals of the wrong size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/kovcfg_picture.h"
#include "support/messages.h"
#include "support/vterm_session.h"

namespace kov_e2e {
namespace {

namespace fs = std::filesystem;
using args = std::vector<std::string>;
using namespace kovcfg_picture;

const std::string kovcfg_binary = KOVCFG_BINARY;
// As it stands on the screen: without its line feed.
const std::string creating = messages::creating.substr(0, messages::creating.size() - 1);

// Keys as an xterm sends them.
const std::string f1 = "\033OP";
const std::string f2 = "\033OQ";
const std::string pgup = "\033[5~";
const std::string backspace = "\x7f";
const std::string esc = "\033";

// The terminal's palette index for a PC colour number.
int ansi_index(int pc) {
  static const int table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  return table[pc & 15];
}

// Every cell of the 80x25 form against the picture: the character, the background, and the
// foreground wherever a character stands (a blank's foreground cannot be seen).
::testing::AssertionResult same_screen(const vterm_session& s, const picture& want) {
  for (int y = 1; y <= 25; ++y) {
    for (int x = 1; x <= 80; ++x) {
      const cell_info c = s.cell(y - 1, x - 1);
      const unsigned char ch = want.ch[y - 1][x - 1];
      const unsigned char attr = want.attr[y - 1][x - 1];
      std::string problem;
      if (c.ch != static_cast<char32_t>(ch))
        problem = "character";
      else if (c.bg_index != ansi_index(attr >> 4))
        problem = "background";
      else if (ch != ' ' && c.fg_index != ansi_index(attr & 15))
        problem = "foreground";
      if (!problem.empty()) {
        return ::testing::AssertionFailure()
               << problem << " at column " << x << ", row " << y << "\n  shown:  ["
               << s.row_text(y - 1) << "]\n  wanted: ["
               << std::string(reinterpret_cast<const char*>(want.ch[y - 1]), 80) << "]";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class kovcfg_run : public ::testing::Test {
 protected:
  void write_config(const args& fields) { write_record(dir / "kov.cfg", fields); }

  // kovrec --print of the saved file.
  std::string printed_config() {
    plain_setup setup;
    setup.launch.argv = {KOVREC_BINARY, "--print", (dir / "kov.cfg").string()};
    setup.stdout_path = dir.path().parent_path() / (dir.path().filename().string() + ".print");
    plain_process p(setup);
    auto st = p.wait_exit();
    EXPECT_TRUE(st.has_value() && st->code == 0);
    std::string text = read_file(setup.stdout_path);
    fs::remove(setup.stdout_path);
    return text;
  }

  std::unique_ptr<vterm_session> start(int rows = 25, int cols = 80, args argv = {}) {
    session_setup setup;
    setup.argv = argv.empty() ? args{kovcfg_binary} : argv;
    setup.work_dir = dir.path();
    setup.rows = rows;
    setup.cols = cols;
    return std::make_unique<vterm_session>(setup);
  }

  // The form is up once the edit waits in Detect Delay's first cell with the key line drawn.
  static bool form_ready(const vterm_session& s) {
    return s.row_text(24).find("F1 to SAVE and EXIT") != std::string::npos &&
           s.row_text(19).find("Available Commandline Variables") != std::string::npos &&
           s.cursor() == cursor_pos{2, 48};
  }

  // Waits until `text` shows on the screen, or the program has ended having written it.
  static bool saw(vterm_session& s, const std::string& text) {
    s.wait_until([&] { return s.exited() || s.find_text(text).has_value(); });
    return s.find_text(text).has_value() || s.raw_output().find(text) != std::string::npos;
  }

  // Sends `key`, sees `message`, and expects the end with `status` and the terminal as it was.
  void end_with(vterm_session& s, const std::string& key, const std::string& message, int status) {
    s.send(key);
    EXPECT_TRUE(saw(s, message)) << s.screen_text();
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value()) << "kovcfg did not end";
    EXPECT_FALSE(st->signaled) << "signal " << st->signal;
    EXPECT_EQ(st->code, status);
    expect_modes_restored(s.termios_at_start(), s.termios_now());
    // The screen the user had is back: nothing of the form is left on it.
    EXPECT_FALSE(s.find_text("KORVALENTH").has_value()) << s.screen_text();
  }

  temp_dir dir;
};

TEST_F(kovcfg_run, zero_filled_record_is_created_then_the_form_drawn_cell_by_cell) {
  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  EXPECT_TRUE(same_screen(*s, form_with({"0", "0", "", "", "", "", "", "", ""})));
  // The creation message came first, then the form.
  const std::string& raw = s->raw_output();
  ASSERT_NE(raw.find(creating), std::string::npos);
  EXPECT_LT(raw.find(creating), raw.find("Available Commandline Variables"));
  EXPECT_EQ(dir.read("kov.cfg"), std::string(884, '\0'));

  termios running = s->termios_now();
  EXPECT_FALSE(running.c_lflag & ICANON);
  EXPECT_FALSE(running.c_lflag & ECHO);
  end_with(*s, esc, messages::not_saved, 0);
}

TEST_F(kovcfg_run, filled_record_is_drawn_cell_by_cell) {
  write_config({"--target-dir", "/srv/in box", "--target", "*.trg", "--dos1", "echo found %2",
                "--dos2", "mv %3 done/", "--enable", "/bin/true x", "--dos3", "ls done", "--dos4",
                "sync", "--detect-delay", "-12", "--enable-delay", "9999"});
  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  EXPECT_TRUE(same_screen(*s, form_with({"-12", "9999", "/srv/in box", "*.trg", "echo found %2",
                                         "mv %3 done/", "/bin/true x", "ls done", "sync"})));
  EXPECT_EQ(s->raw_output().find(creating), std::string::npos);
  end_with(*s, esc, messages::not_saved, 0);
}

TEST_F(kovcfg_run, edits_saved_with_f1_are_read_by_kov) {
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  // Detect delay 1, enable delay kept; directory typed with a slip mended by Backspace and a
  // trailing '/'; the pattern; DOS Command Line 1; then PgUp from field 1 to DOS Command Line 4.
  s->send("1\r\r");
  s->send("inbx" + backspace + "ox/\r");
  s->send("*.trg\r");
  s->send("mv %3 done/\r");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{11, 10}; })) << s->screen_text();
  // The variables block follows the stored values.
  EXPECT_EQ(s->row_text(20), std::string(28, ' ') + "%1 = inbox");
  EXPECT_EQ(s->row_text(22), std::string(28, ' ') + "%3 = inbox/*.trg");
  s->send("\r\r\r\r");  // on through the rest, round to Detect Delay
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{2, 48}; }));
  s->send(pgup);
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{17, 10}; }));
  s->send("echo last");
  s->send(f1);
  ASSERT_TRUE(s->wait_until([&] { return s->exited() || s->find_text(messages::saved); }));
  if (!s->exited()) {
    EXPECT_EQ(s->find_text(messages::saved), (cursor_pos{12, 30}));
  }
  end_with(*s, "", messages::saved, 0);

  EXPECT_EQ(fs::file_size(dir / "kov.cfg"), 884u);
  // Commands typed past the end of the old text run on over the field's blanks.
  const std::string blanks_after = std::string(59 - 11, ' ');
  EXPECT_EQ(printed_config(), "target_dir=inbox\ntarget=*.trg\ndos1=mv %3 done/" + blanks_after +
                                  "\ndos2=\ndos3=\ndos4=echo last" + std::string(59 - 9, ' ') +
                                  "\nenable=\ndetect_delay=1\nenable_delay=0\n");

  // kov runs the saved record: it moves the enabling file into done/.
  dir.write("inbox/job.trg", "");
  session_setup kov;
  kov.argv = {KOV_BINARY};
  kov.work_dir = dir.path();
  kov.env_unset = {"COMSPEC"};
  vterm_session runner(kov);
  EXPECT_TRUE(eventually([&] { return dir.exists("done/job.trg"); })) << runner.screen_text();
  EXPECT_TRUE(runner.wait_for_text("Executing DOS 4 Command"));
  runner.send(esc);
  auto st = runner.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(dir.exists("inbox/job.trg"));
}

TEST_F(kovcfg_run, f2_restarts_the_form_with_texts_as_loaded) {
  write_config({"--target", "*.trg", "--detect-delay", "5"});
  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  s->send("30\r\r\r*.new\r");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{9, 10}; }));
  EXPECT_EQ(s->row_text(21), std::string(28, ' ') + "%2 = *.new");
  s->send(f2);
  ASSERT_TRUE(s->wait_until([&] {
    return s->cursor() == cursor_pos{2, 48} &&
           s->row_text(21) == std::string(28, ' ') + "%2 = *.trg";
  })) << s->screen_text();
  EXPECT_EQ(s->row_text(7).substr(10), "*.trg");
  EXPECT_EQ(s->row_text(2).substr(48, 2), "30");
  s->send(f1);
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  std::string printed = printed_config();
  EXPECT_NE(printed.find("\ntarget=*.trg\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\ndetect_delay=30\n"), std::string::npos) << printed;
}

TEST_F(kovcfg_run, esc_leaves_the_file_untouched) {
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--dos1", "true"});
  const std::string before = dir.read("kov.cfg");
  const fs::path cfg = dir / "kov.cfg";
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cfg.c_str(), old_times, 0), 0);
  struct stat was {};
  ASSERT_EQ(::stat(cfg.c_str(), &was), 0);

  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  s->send("99\r\rsomewhere/else \r");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{7, 10}; }));
  end_with(*s, esc, messages::not_saved, 0);

  struct stat now {};
  ASSERT_EQ(::stat(cfg.c_str(), &now), 0);
  EXPECT_EQ(dir.read("kov.cfg"), before);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(now.st_ctim.tv_sec, was.st_ctim.tv_sec);
  EXPECT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
}

// Root has the form open in a directory another user may write; that user puts a link to a
// root file in kov.cfg's place. F1 then writes nothing: the reason, status 1, both files as
// they were.
TEST_F(kovcfg_run, save_that_fails_shows_the_reason_keeps_the_file_and_ends_with_status_1) {
  write_config({"--target-dir", "inbox", "--target", "*.trg"});
  temp_dir root_only;
  root_only.write("bashrc", "root's own\n");
  fs::permissions(root_only.path(), fs::perms(0755));
  fs::permissions(dir.path(), fs::perms(0777));
  auto s = start();
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  s->send("7\r");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{3, 48}; }));
  {
    plain_setup swap;
    swap.launch.argv = {"setpriv",
                        "--reuid=65534",
                        "--regid=65534",
                        "--clear-groups",
                        "ln",
                        "-sfn",
                        (root_only / "bashrc").string(),
                        "kov.cfg"};
    swap.launch.work_dir = dir.path();
    plain_process p(swap);
    auto st = p.wait_exit();
    ASSERT_TRUE(st.has_value() && !st->signaled && st->code == 0);
    ASSERT_TRUE(fs::is_symlink(dir / "kov.cfg"));
  }
  s->send(f1);
  const std::string reason = "kov.cfg changed since it was loaded";
  ASSERT_TRUE(saw(*s, messages::save_failed + reason)) << s->screen_text();
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(s->raw_output().find(messages::saved), std::string::npos);
  expect_modes_restored(s->termios_at_start(), s->termios_now());
  // The reason stays readable on the terminal after the form is gone.
  EXPECT_TRUE(s->find_text(messages::kovcfg_save_failed + reason).has_value()) << s->screen_text();
  EXPECT_EQ(root_only.read("bashrc"), "root's own\n");
  EXPECT_TRUE(fs::is_symlink(dir / "kov.cfg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A kov.cfg the user may write, where it cannot be replaced by a new file, or has a second
// name: the record is written into the file, which keeps its owner, mode and inode.
TEST_F(kovcfg_run, writable_kov_cfg_that_cannot_be_replaced_is_saved_in_place) {
  struct in_place_case {
    const char* name;
    fs::perms dir_mode;
    bool as_nobody;
    bool second_name;
  };
  const in_place_case cases[] = {
      {"directory_the_user_cannot_write", fs::perms(0755), true, false},
      // A new file may be made there, but root's kov.cfg may not be renamed over.
      {"sticky_directory", fs::perms(01777), true, false},
      // Both names must see the new record.
      {"file_with_two_names", fs::perms(0755), false, true},
  };
  for (const in_place_case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(dir.path(), fs::perms(0700));
    fs::remove(dir / "kov.cfg");
    fs::remove(dir / "second.cfg");
    write_config({"--target-dir", "inbox", "--target", "*.trg"});
    if (c.second_name) fs::create_hard_link(dir / "kov.cfg", dir / "second.cfg");
    fs::permissions(dir.path(), c.dir_mode);
    fs::permissions(dir / "kov.cfg", fs::perms(0666));
    struct stat was {};
    ASSERT_EQ(::stat((dir / "kov.cfg").c_str(), &was), 0);
    auto s =
        c.as_nobody
            ? start(25, 80,
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kovcfg_binary})
            : start();
    ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
    s->send("7\r");
    ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{3, 48}; }));
    end_with(*s, f1, messages::saved, 0);
    EXPECT_NE(printed_config().find("detect_delay=7\n"), std::string::npos) << printed_config();
    struct stat now {};
    ASSERT_EQ(::stat((dir / "kov.cfg").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_mode & 07777, 0666u);
    EXPECT_EQ(now.st_size, 884);
    if (c.second_name) {
      EXPECT_EQ(dir.read("second.cfg"), dir.read("kov.cfg"));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              c.second_name ? 2 : 1);
  }
}

// On a file system mounted read-only, F1 says so (not "Permission denied"), in a mount
// namespace of kovcfg's own.
TEST_F(kovcfg_run, save_on_a_read_only_file_system_says_so) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  write_config({"--target-dir", "inbox"});
  const std::string before = dir.read("kov.cfg");
  fs::create_directory(dir / "ro");
  auto s = start(25, 80,
                 {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount -t tmpfs tmpfs ro && cp kov.cfg ro/ && mount -o remount,ro ro && cd ro "
                  "&& exec \"$0\"",
                  kovcfg_binary});
  ASSERT_TRUE(s->wait_until([&] { return s->exited() || form_ready(*s); })) << s->screen_text();
  if (s->exited()) GTEST_SKIP() << "cannot mount here: " << s->screen_text();
  s->send("7\r");
  ASSERT_TRUE(s->wait_until([&] { return s->cursor() == cursor_pos{3, 48}; }));
  s->send(f1);
  const std::string reason = "kov.cfg: Read-only file system";
  ASSERT_TRUE(saw(*s, messages::save_failed + reason)) << s->screen_text();
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(s->find_text(messages::kovcfg_save_failed + reason).has_value()) << s->screen_text();
  EXPECT_EQ(dir.read("kov.cfg"), before);
}

TEST_F(kovcfg_run, too_small_terminal_is_refused_before_kov_cfg_is_touched) {
  auto s = start(20, 70);
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(s->find_text("kovcfg: the terminal is 70x20; the form needs at least 80x25"))
      << s->screen_text();
  EXPECT_FALSE(dir.exists("kov.cfg"));
  expect_modes_restored(s->termios_at_start(), s->termios_now());
}

TEST_F(kovcfg_run, kov_cfg_that_cannot_be_read_is_named_with_the_reason_and_status_1) {
  fs::create_directory(dir / "kov.cfg");
  auto s = start();
  auto st = s->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(s->find_text(messages::kovcfg_cannot_load + "kov.cfg: Is a directory"))
      << s->screen_text();
  EXPECT_TRUE(fs::is_directory(dir / "kov.cfg"));
  expect_modes_restored(s->termios_at_start(), s->termios_now());
}

TEST_F(kovcfg_run, larger_terminal_shows_the_form_at_the_top_left) {
  auto s = start(30, 100);
  ASSERT_TRUE(s->wait_until([&] { return form_ready(*s); })) << s->screen_text();
  EXPECT_TRUE(same_screen(*s, form_with({"0", "0", "", "", "", "", "", "", ""})));
  for (int row = 0; row < 30; ++row) {
    for (int col = 80; col < 100; ++col) EXPECT_EQ(s->cell(row, col).ch, U' ') << row << "," << col;
  }
  for (int row = 25; row < 30; ++row) EXPECT_EQ(s->row_text(row), "") << row;
  end_with(*s, esc, messages::not_saved, 0);
}

TEST_F(kovcfg_run, help_and_version_end_at_once_without_kov_cfg) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    plain_setup setup;
    setup.launch.argv = {kovcfg_binary, option};
    setup.launch.work_dir = dir.path();
    setup.stdout_path = dir.path().parent_path() / (dir.path().filename().string() + ".out");
    plain_process p(setup);
    auto st = p.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
    std::string out = read_file(setup.stdout_path);
    fs::remove(setup.stdout_path);
    EXPECT_EQ(out.rfind(std::string(option) == "--help" ? "usage: kovcfg\n" : "kovcfg ", 0), 0u)
        << out;
    // Within the 80 columns of the terminal the form needs, without wrapping.
    EXPECT_LT(widest_line(out), 80u) << out;
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

TEST_F(kovcfg_run, without_a_terminal_it_says_so_and_ends_with_status_1) {
  plain_setup setup;
  setup.launch.argv = {kovcfg_binary};
  setup.launch.work_dir = dir.path();
  setup.stderr_path = dir.path().parent_path() / (dir.path().filename().string() + ".err");
  plain_process p(setup);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  std::string err = read_file(setup.stderr_path);
  fs::remove(setup.stderr_path);
  EXPECT_EQ(err.rfind("kovcfg: needs a terminal", 0), 0u) << err;
  EXPECT_FALSE(dir.exists("kov.cfg"));
}

}  // namespace
}  // namespace kov_e2e
