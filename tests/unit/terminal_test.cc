#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using platform::terminal_mode;

// A pseudo-terminal to stand for the user's terminal.
class terminal_pty : public testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &start), 0);
    ASSERT_TRUE(start.c_lflag & ICANON);
    ASSERT_TRUE(start.c_lflag & ECHO);
  }
  void TearDown() override {
    close(slave);
    close(master);
  }
  termios now() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }

  int master = -1, slave = -1;
  termios start{};
};

TEST_F(terminal_pty, keys_mode_and_restore) {
  {
    terminal_mode mode(slave);
    EXPECT_TRUE(mode.is_terminal());
    mode.keys_mode();
    termios k = now();
    EXPECT_FALSE(k.c_lflag & ICANON);
    EXPECT_FALSE(k.c_lflag & ECHO);
    EXPECT_EQ(k.c_cc[VMIN], 1);
    EXPECT_EQ(k.c_cc[VTIME], 0);
    EXPECT_TRUE(k.c_lflag & ISIG);  // ctrl-c still ends the runner
    mode.restore();
    EXPECT_EQ(now().c_lflag, start.c_lflag);
    mode.keys_mode();
  }
  // Gone out of scope while in keys mode: the terminal is back.
  EXPECT_EQ(now().c_lflag, start.c_lflag);
}

TEST(terminal_mode, not_a_terminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  terminal_mode mode(fds[0]);
  EXPECT_FALSE(mode.is_terminal());
  mode.keys_mode();  // nothing to do, nothing breaks
  mode.restore();
  close(fds[0]);
  close(fds[1]);
}

// A signal that ends the runner gives the terminal back first, and the runner still ends by that
// signal, so its parent learns the truth.
// ctrl-\ and a closed or full output end it as surely as the signals sent to end it.
TEST_F(terminal_pty, ending_signal_restores_then_ends_by_it) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGQUIT and SIGXFSZ dump core by default; no core file is wanted from a test.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      terminal_mode mode(slave);
      mode.keys_mode();
      raise(sig);
      _exit(99);  // not reached when the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(now().c_lflag, start.c_lflag);
  }
}

}  // namespace
