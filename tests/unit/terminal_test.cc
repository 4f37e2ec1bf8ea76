#include "platform/posix/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include "platform/posix/signals.h"

namespace {

using platform::posix::terminal_mode;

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

// Job control needs a controlling terminal: a session of its own on a fresh pseudo-terminal, its
// leader standing for the shell, and the job (where `job` runs) in a process group of its own,
// at first in the foreground. `shell` runs in the leader meanwhile. Each returns 0 when all was
// as expected, else the number of the check that failed; the whole reads 0 when both did.
int in_job_session(const std::function<int(int tty, const termios& user)>& job,
                   const std::function<int(int tty, pid_t job_pid, const termios& user)>& shell) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 90;
  const char* slave_name = ptsname(master);
  pid_t leader = fork();
  if (leader < 0) return 91;
  if (leader == 0) {
    setsid();
    int tty = open(slave_name, O_RDWR);  // becomes the controlling terminal
    termios user{};
    if (tty < 0 || tcgetattr(tty, &user) != 0) _exit(92);
    signal(SIGTTOU, SIG_IGN);  // the shell moves the foreground at will
    int go[2];
    if (pipe(go) != 0) _exit(93);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      char byte;
      close(go[1]);
      if (read(go[0], &byte, 1) != 1) _exit(94);
      signal(SIGTTOU, SIG_DFL);
      _exit(job(tty, user));
    }
    setpgid(pid, pid);
    tcsetpgrp(tty, pid);
    if (write(go[1], "g", 1) != 1) _exit(95);
    int result = shell(tty, pid, user);
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status)) {
      // A job still stopped at the end has failed; it is ended, not left behind.
      kill(pid, SIGKILL);
      if (result == 0) result = 96;
    }
    if (result == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    _exit(result);
  }
  int status = 0;
  waitpid(leader, &status, 0);
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

bool is_keys_mode(int tty) {
  termios t{};
  return tcgetattr(tty, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
}

bool is_user_mode(int tty, const termios& user) {
  termios t{};
  return tcgetattr(tty, &t) == 0 && t.c_lflag == user.c_lflag;
}

// Waits for the job to stop; false if it ended instead.
bool wait_stopped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
}

// Stopped, the job gives the user's mode back; continued in the foreground it takes the key mode
// again, continued in the background it leaves the terminal alone and does not stop for it.
TEST(terminal_job, stop_gives_the_terminal_back_and_continue_takes_it_in_the_foreground_only) {
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "fg" : "bg");
    const int result = in_job_session(
        [foreground](int tty, const termios& user) {
          terminal_mode mode(tty);
          mode.keys_mode();
          if (!is_keys_mode(tty)) return 1;
          raise(SIGTSTP);  // as ctrl-z would
          if (foreground && !is_keys_mode(tty)) return 2;
          if (!foreground && !is_user_mode(tty, user)) return 3;
          if (!foreground && mode.keys_ready()) return 4;  // no keys in the background
          return 0;
        },
        [foreground](int tty, pid_t job, const termios& user) {
          if (!wait_stopped(job)) return 10;
          if (!is_user_mode(tty, user)) return 11;
          if (!foreground) tcsetpgrp(tty, getpgrp());  // bg
          kill(job, SIGCONT);
          return 0;
        });
    EXPECT_EQ(result, 0);
  }
}

// A signal that ends the job while it is stopped and sent to the background (kill %1 after
// ctrl-z) ends it without stopping it again for the terminal (SIGTTOU), and leaves the shell's
// mode alone.
TEST(terminal_job, ending_signal_in_the_background_ends_without_stopping) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int result = in_job_session(
        [](int tty, const termios&) {
          terminal_mode mode(tty);
          mode.keys_mode();
          raise(SIGTSTP);
          return 20;  // not reached: the ending signal comes with the continue
        },
        [sig](int tty, pid_t job, const termios& user) {
          if (!wait_stopped(job)) return 30;
          tcsetpgrp(tty, getpgrp());
          termios shell_mode = user;
          shell_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the shell's own mode
          tcsetattr(tty, TCSANOW, &shell_mode);
          kill(job, sig);
          kill(job, SIGCONT);
          int status = 0;
          if (waitpid(job, &status, WUNTRACED) != job) return 31;
          if (WIFSTOPPED(status)) {
            kill(job, SIGKILL);
            return 32;
          }
          if (!WIFSIGNALED(status) || WTERMSIG(status) != sig) return 33;
          if (!is_user_mode(tty, shell_mode)) return 34;
          return 0;
        });
    EXPECT_EQ(result, 0);
  }
}

// Started in the background (kov >log &), the runner neither sets the key mode nor stops for
// it; brought to the foreground, its first look for keys sets it.
TEST(terminal_job, background_start_takes_the_key_mode_in_the_foreground) {
  const int result = in_job_session(
      [](int tty, const termios& user) {
        while (platform::posix::signals::in_foreground(tty))
          usleep(1000);  // sent to the background
        terminal_mode mode(tty);
        mode.keys_mode();
        if (!is_user_mode(tty, user)) return 1;
        if (mode.keys_ready()) return 2;
        kill(getppid(), SIGUSR1);  // ask for the foreground (fg)
        while (!mode.keys_ready()) usleep(1000);
        if (!is_keys_mode(tty)) return 3;
        return 0;
      },
      [](int tty, pid_t job, const termios&) {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        tcsetpgrp(tty, getpgrp());  // the job runs in the background
        int sig = 0;
        sigwait(&usr1, &sig);
        tcsetpgrp(tty, job);
        return 0;
      });
  EXPECT_EQ(result, 0);
}

// A launched program that took the foreground and left it so has it taken back; one the user
// stopped and sent to the background meanwhile is left there.
TEST(terminal_job, take_back_regains_the_foreground_unless_stopped_meanwhile) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped meanwhile" : "not stopped");
    const int result = in_job_session(
        [stopped](int tty, const termios&) {
          terminal_mode mode(tty);
          mode.keys_mode();
          mode.lend();
          // While the program runs, the shell moves the foreground away: as a program that
          // takes it for itself would (the runner is held meanwhile, not stopped by a signal it
          // sees), or after the user stopped the runner, for bg.
          raise(stopped ? SIGTSTP : SIGSTOP);
          mode.take_back();
          const bool ours = tcgetpgrp(tty) == getpgrp();
          if (ours == stopped) return 1;
          if (ours != is_keys_mode(tty)) return 2;
          return 0;
        },
        [](int tty, pid_t job, const termios&) {
          if (!wait_stopped(job)) return 10;
          tcsetpgrp(tty, getpgrp());
          kill(job, SIGCONT);
          return 0;
        });
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
