#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/posix/signals.h"
#include "support/temp_dir.h"

namespace {

namespace signals = platform::posix::signals;

// Runs `body` in a child holding a pseudo-terminal (not its controlling one) for the handlers;
// the child's wait status.
int status_of(bool file_limit_fails_writes, const std::function<int()>& body) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signals::terminal_owner owner;
    owner.fd = slave;
    tcgetattr(slave, &owner.user);
    owner.own = owner.user;
    owner.file_limit_fails_writes = file_limit_fails_writes;
    signals::hold(owner);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(slave);
  close(master);
  return status;
}

// Past the file size limit: an owner that asks for it sees the write fail with EFBIG (and can
// say so); any other ends by SIGXFSZ like the other ending signals.
TEST(signal_handlers, file_size_limit_fails_the_write_or_ends_the_program) {
  test_support::temp_dir tmp;
  const std::string file = (tmp / "out").string();
  auto write_past_limit = [&] {
    rlimit none{0, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &none) != 0) return 10;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 11;
    if (write(fd, "x", 1) != -1) return 12;
    return errno == EFBIG ? 0 : 13;
  };
  int st = status_of(true, write_past_limit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  st = status_of(false, write_past_limit);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << st;
}

// A signal the program was started with ignored (nohup) stays ignored; the others end it by
// themselves, and release() puts the dispositions back as they were.
TEST(signal_handlers, ignored_at_start_stays_ignored_and_release_puts_back) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    int st = status_of(false, [sig] {
      raise(sig);
      return 1;
    });
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(sig, SIG_IGN);
      signals::terminal_owner owner;
      owner.fd = -1;
      signals::hold(owner);
      raise(sig);
      signals::release();
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      _exit(now.sa_handler == SIG_IGN ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A note put in front of the ending signals is called once, first, and the program still ends
// by the signal itself.
int note_pipe = -1;
void write_note(int sig) {
  const char byte = static_cast<char>(sig);
  (void)!write(note_pipe, &byte, 1);
}

TEST(signal_handlers, the_note_comes_once_before_the_signal_ends_the_program) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    note_pipe = fds[1];
    const int st = status_of(false, [sig] {
      signals::note_ending(write_note);
      raise(sig);
      return 1;
    });
    close(fds[1]);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    char got[4] = {};
    EXPECT_EQ(read(fds[0], got, sizeof got), 1);
    EXPECT_EQ(got[0], static_cast<char>(sig));
    close(fds[0]);
  }
}

// An owner that draws on the whole screen hears of a new window size once; release puts the
// disposition back.
TEST(signal_handlers, a_resize_is_noted_for_an_owner_that_asks_and_taken_once) {
  const int st = status_of(false, [] {
    if (signals::resize_pending()) return 10;
    raise(SIGWINCH);  // this owner did not ask: the default action ignores it
    if (signals::resize_pending()) return 11;
    signals::terminal_owner owner;
    owner.notes_resizes = true;
    signals::hold(owner);
    raise(SIGWINCH);
    if (!signals::resize_pending() || !signals::resize_pending()) return 12;
    if (!signals::take_resize() || signals::take_resize()) return 13;
    signals::release();
    struct sigaction now {};
    sigaction(SIGWINCH, nullptr, &now);
    return now.sa_handler == SIG_DFL ? 0 : 14;
  });
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
