// The harness itself, driven with /bin/sh so it can be trusted before the real programs are.
#include "support/vterm_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace kov_e2e {
namespace {

// Sets only argv, so each test can change the size, environment or directory on the returned setup
// before it starts the session.
session_setup shell(const std::string& script) { return session_setup{{"/bin/sh", "-c", script}}; }

TEST(vterm_session, reads_colours_bold_and_cursor) {
  // The doubled backslashes leave \033 for the shell's printf to turn into ESC.
  vterm_session s(shell(
      "printf '\\033[1;31mRED\\033[0m \\033[38;5;208mX\\033[48;2;1;2;3mY\\033[0m\\033[3;5Hat'"));
  // "at" is printed last, so once it shows, every cell checked below has been drawn.
  ASSERT_TRUE(s.wait_for_text("at"));
  ASSERT_TRUE(s.wait_exit().has_value());

  EXPECT_EQ(s.row_text(0), "RED XY");
  cell_info r = s.cell(0, 0);
  EXPECT_EQ(r.ch, U'R');
  EXPECT_EQ(r.fg_index, 1);
  EXPECT_TRUE(r.bold);
  EXPECT_TRUE(r.bg_default);

  cell_info space = s.cell(0, 3);
  EXPECT_EQ(space.ch, U' ');
  EXPECT_FALSE(space.bold);
  EXPECT_TRUE(space.fg_default);

  cell_info x = s.cell(0, 4);
  EXPECT_EQ(x.fg_index, 208);
  EXPECT_FALSE(x.bold);

  cell_info y = s.cell(0, 5);
  // Only the background changes between X and Y, so Y keeps foreground 208. Its background was
  // given as direct RGB (48;2;1;2;3) and so has no palette index.
  EXPECT_EQ(y.fg_index, 208);
  EXPECT_FALSE(y.bg_index.has_value());
  EXPECT_EQ(y.bg, (rgb{1, 2, 3}));

  // Row 3, column 5 in the terminal's 1-based terms; "at" leaves the cursor after it.
  EXPECT_EQ(s.find_text("at"), (cursor_pos{2, 4}));
  EXPECT_EQ(s.cursor(), (cursor_pos{2, 6}));
  EXPECT_NE(s.raw_output().find("\033[38;5;208m"), std::string::npos);
}

TEST(vterm_session, palette_colour_also_reads_as_rgb) {
  vterm_session s(shell("printf '\\033[34mB\\033[0mN'"));
  ASSERT_TRUE(s.wait_for_text("BN"));
  cell_info b = s.cell(0, 0);
  cell_info n = s.cell(0, 1);
  EXPECT_EQ(b.fg_index, 4);
  EXPECT_NE(b.fg, n.fg);  // blue differs from the default foreground
  EXPECT_EQ(n.bg, b.bg);
}

TEST(vterm_session, keys_reach_the_child) {
  vterm_session s(shell("printf 'ready\\n'; read line; echo \"got:$line\""));
  ASSERT_TRUE(s.wait_for_text("ready"));
  // The terminal turns the carriage return into the newline that ends read. Echo alone could show
  // "hello" but not "got:hello", so the next wait proves that the child received the line.
  s.send("hello\r");
  EXPECT_TRUE(s.wait_for_text("got:hello"));
  auto st = s.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0);
}

TEST(vterm_session, exit_code_and_signal_are_told_apart) {
  {
    vterm_session s(shell("exit 3"));
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 3);
  }
  {
    // With exec, sleep takes over the shell's pid, so the signal ends it directly and leaves no
    // orphan behind.
    vterm_session s(shell("echo up; exec sleep 30"));
    ASSERT_TRUE(s.wait_for_text("up"));
    // A wait that times out returns empty and leaves the child running, so it can be waited for
    // again.
    EXPECT_FALSE(s.wait_exit(milliseconds(100)).has_value());
    s.send_signal(SIGTERM);
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->signaled);
    EXPECT_EQ(st->signal, SIGTERM);
  }
}

TEST(vterm_session, terminal_modes_are_read_through_the_master) {
  const termios* start = nullptr;
  // The read holds the script between the two stty calls. Without it the modes could be restored
  // before termios_now samples them.
  vterm_session s(shell("stty -icanon -echo; echo raw; read x; stty icanon echo; echo cooked"));
  start = &s.termios_at_start();
  EXPECT_TRUE(start->c_lflag & ICANON);
  EXPECT_TRUE(start->c_lflag & ECHO);
  ASSERT_TRUE(s.wait_for_text("raw"));
  termios raw = s.termios_now();
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  s.send("x\n");
  ASSERT_TRUE(s.wait_exit().has_value());
  EXPECT_TRUE(s.find_text("cooked").has_value());
  // Still readable after the child has gone.
  termios after = s.termios_now();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), start->c_lflag & (ICANON | ECHO));
}

TEST(vterm_session, size_environment_and_directory) {
  temp_dir dir;
  // ${HOME-unset} gives "unset" only when HOME is absent; an empty HOME would print nothing.
  session_setup setup = shell("stty size; echo \"$TERM|$KOV_X|${HOME-unset}\"; pwd");
  setup.rows = 30;
  setup.cols = 100;
  setup.env = {{"KOV_X", "a b"}};
  setup.env_unset = {"HOME", "KOV_X"};  // an unset name that env also sets is still set
  setup.work_dir = dir.path();
  vterm_session s(setup);
  ASSERT_TRUE(s.wait_exit().has_value());
  EXPECT_EQ(s.row_text(0), "30 100");
  EXPECT_EQ(s.row_text(1), "xterm-256color|a b|unset");
  EXPECT_EQ(s.row_text(2), std::filesystem::canonical(dir.path()).string());
}

TEST(vterm_session, resize_reaches_the_child) {
  // The trap is set before "up" is printed. A resize sent earlier could be lost, because SIGWINCH
  // is ignored by default. The short sleeps matter because the shell runs a trap only after its
  // foreground command ends.
  vterm_session s(shell("trap 'stty size' WINCH; echo up; while :; do sleep 0.05; done"));
  ASSERT_TRUE(s.wait_for_text("up"));
  s.resize(20, 60);
  EXPECT_TRUE(s.wait_for_text("20 60"));
}

TEST(vterm_session, finds_a_started_program_in_its_process_group) {
  vterm_session s(shell("sleep 30"));
  // Polled, since the session can exist before the shell has started sleep.
  EXPECT_TRUE(eventually([&] { return find_process(s.pid(), "sleep").has_value(); }));
  EXPECT_FALSE(find_process(s.pid(), "no-such-program").has_value());
}

TEST(vterm_session, missing_program_throws) {
  EXPECT_THROW(vterm_session(session_setup{{"/nonexistent/kov-e2e-none"}}), std::runtime_error);
  plain_setup setup;
  setup.launch.argv = {"/nonexistent/kov-e2e-none"};
  // Braces are needed: plain_process(setup); would declare a new variable called setup instead of
  // constructing from this one.
  EXPECT_THROW(plain_process{setup}, std::runtime_error);
}

TEST(plain_process, streams_go_to_files_and_status_comes_back) {
  temp_dir dir;
  plain_setup setup;
  setup.launch = shell("echo out; echo err >&2; test -t 0 || echo notty; exit 5");
  setup.stdout_path = dir / "out.txt";
  // Both streams share one file, and the expected text shows that neither overwrites the other.
  // "notty" appears because standard input is not a terminal.
  setup.stderr_path = dir / "out.txt";
  plain_process p(setup);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 5);
  EXPECT_EQ(dir.read("out.txt"), "out\nerr\nnotty\n");
}

TEST(plain_process, signal_ends_it) {
  temp_dir dir;
  plain_setup setup;
  setup.launch = shell("echo up; exec sleep 30");
  setup.stdout_path = dir / "out.txt";
  plain_process p(setup);
  ASSERT_TRUE(eventually([&] { return dir.read("out.txt") == "up\n"; }));
  // The signal may land before or after the exec; either way the process with this pid dies of
  // SIGHUP.
  p.send_signal(SIGHUP);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGHUP);
}

TEST(temp_dir, is_fresh_and_removed_with_its_contents) {
  std::filesystem::path where;
  {
    temp_dir dir;
    where = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(where));
    EXPECT_TRUE(std::filesystem::is_empty(where));
    // The directory "a" does not exist yet, so write has to create it, and the cleanup at the end
    // of this scope has to remove a nested tree.
    dir.write("a/b.txt", "hi");
    EXPECT_TRUE(dir.exists("a/b.txt"));
    EXPECT_EQ(dir.read("a/b.txt"), "hi");
  }
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace kov_e2e
