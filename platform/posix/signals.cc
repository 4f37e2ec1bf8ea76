#include "platform/posix/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform::posix::signals {

namespace {

// Every signal that ends a program while it may hold the terminal: the three a user or the
// system sends to end it, SIGQUIT (ctrl-\ in the runner's key mode, or kill -QUIT), and the two
// that a closed or full output raises (a pipe whose reader left, a file past its size limit).
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

// What the handlers need, prepared beforehand: they may only write bytes and set modes.
struct held_terminal {
  int fd = -1;
  int out_fd = -1;
  termios user{};
  termios own{};
  char leaving[256] = {};
  std::size_t leaving_length = 0;
};
held_terminal held;
volatile sig_atomic_t holding = 0;  // `held` is filled in
volatile sig_atomic_t own_wanted = 0;
volatile sig_atomic_t stop_count = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t command_group = 0;
volatile sig_atomic_t command_has_terminal = 0;
volatile sig_atomic_t resized = 0;
void (*volatile ending_note)(int) = nullptr;
volatile sig_atomic_t noted = 0;
volatile sig_atomic_t open_line_fd = -1;

bool installed = false;
struct sigaction before_ending[std::size(ending_signals)];
struct sigaction before_stop;
struct sigaction before_continue;
bool resizes_installed = false;
struct sigaction before_resize;
// The signals whose handler hold() installed (zero bits: none).
sigset_t caught;

// A terminal that is not the program's controlling terminal has no foreground to lose: setting
// its mode never stops the program.
bool foreground_of(int fd) {
  const pid_t group = tcgetpgrp(fd);
  return group == -1 ? errno == ENOTTY : group == getpgrp();
}

// Runs `step` with SIGTTOU blocked, so that a terminal taken away meanwhile (the process group
// moved to the background between the check and the call) cannot stop the program.
template <typename Step>
void without_tty_stop(Step step) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  step();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Async-signal-safe: the owner's leaving bytes and the user's mode, in the foreground only.
void give_back() {
  if (!holding) return;
  without_tty_stop([] {
    if (!foreground_of(held.fd)) return;
    for (std::size_t done = 0; done < held.leaving_length;) {
      const ssize_t n = ::write(held.out_fd, held.leaving + done, held.leaving_length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    tcsetattr(held.fd, TCSANOW, &held.user);
  });
}

sigset_t all_ending() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : ending_signals) sigaddset(&set, sig);
  return set;
}

// One ending signal at a time: a second one waits until the first has ended the program.
void install(int sig, void (*handler)(int), bool block_ending = false) {
  struct sigaction act {};
  act.sa_handler = handler;
  if (block_ending)
    act.sa_mask = all_ending();
  else
    sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(sig, &act, nullptr);
  sigaddset(&caught, sig);
}

// Async-signal-safe: reaps what the group's members left to the program and tells whether any
// member is left, waiting up to `seconds`.
bool group_gone_within(pid_t group, int seconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    while (waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (kill(-group, 0) != 0 && errno == ESRCH) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) return false;
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// The command goes with the program: a runner that is ended leaves no command behind.
void end_command(int sig) {
  const pid_t group = command_group;
  if (group <= 0) return;
  kill(-group, sig == SIGTERM || sig == SIGHUP ? sig : SIGTERM);
  kill(-group, SIGCONT);  // a stopped command must see the signal now
  if (!group_gone_within(group, command_stop_seconds)) {
    kill(-group, SIGKILL);
    group_gone_within(group, command_stop_seconds);
  }
  if (holding && command_has_terminal) without_tty_stop([] { tcsetpgrp(held.fd, getpgrp()); });
  command_group = 0;
  command_has_terminal = 0;
}

// Async-signal-safe: one line end after the program's unfinished line, with SIGTTOU blocked so
// that a program in the background is not stopped on its way out.
void end_open_line() {
  const int fd = open_line_fd;
  if (fd < 0) return;
  open_line_fd = -1;
  without_tty_stop([fd] {
    while (::write(fd, "\n", 1) < 0 && errno == EINTR) {
    }
  });
}

void end_by_signal(int sig) {
  if (!noted && ending_note != nullptr) {
    noted = 1;
    ending_note(sig);
  }
  end_command(sig);
  end_open_line();
  give_back();
  raise_with_default_action(sig);
}

void stop_by_signal(int sig) {
  const int saved_errno = errno;
  give_back();
  stop_count = stop_count + 1;
  raise_with_default_action(sig);  // stopped here until SIGCONT
  install(sig, stop_by_signal);
  errno = saved_errno;
}

void note_resize(int) { resized = 1; }

// Continued: the owner's mode again, in the foreground only (after `bg` the shell keeps the
// terminal; the next `fg` continues the program once more).
void continue_by_signal(int) {
  const int saved_errno = errno;
  if (holding && own_wanted) {
    without_tty_stop([] {
      if (!foreground_of(held.fd)) return;
      tcsetattr(held.fd, TCSANOW, &held.own);
      continued = 1;
    });
  }
  errno = saved_errno;
}

}  // namespace

void raise_with_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(sig);
}

void hold(const terminal_owner& owner) {
  release();
  sigemptyset(&caught);
  held.fd = owner.fd;
  held.out_fd = owner.out_fd >= 0 ? owner.out_fd : owner.fd;
  held.user = owner.user;
  held.own = owner.own;
  held.leaving_length = std::min(owner.leaving.size(), sizeof held.leaving - 1);
  if (held.leaving_length > 0) std::memcpy(held.leaving, owner.leaving.data(), held.leaving_length);
  own_wanted = 0;
  continued = 0;
  holding = 1;

  for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
    const int sig = ending_signals[i];
    sigaction(sig, nullptr, &before_ending[i]);
    // A signal the program was started with ignored (nohup) stays ignored.
    if (before_ending[i].sa_handler == SIG_IGN) continue;
    if (sig == SIGXFSZ && owner.file_limit_fails_writes) {
      signal(sig, SIG_IGN);
      continue;
    }
    install(sig, end_by_signal, true);
  }
  sigaction(SIGTSTP, nullptr, &before_stop);
  if (before_stop.sa_handler != SIG_IGN) install(SIGTSTP, stop_by_signal);
  sigaction(SIGCONT, nullptr, &before_continue);
  install(SIGCONT, continue_by_signal);
  if (owner.notes_resizes) {
    sigaction(SIGWINCH, nullptr, &before_resize);
    install(SIGWINCH, note_resize);
    resizes_installed = true;
  }
  installed = true;
}

void release() {
  holding = 0;
  own_wanted = 0;
  if (!installed) return;
  for (std::size_t i = 0; i < std::size(ending_signals); ++i)
    sigaction(ending_signals[i], &before_ending[i], nullptr);
  sigaction(SIGTSTP, &before_stop, nullptr);
  sigaction(SIGCONT, &before_continue, nullptr);
  if (resizes_installed) sigaction(SIGWINCH, &before_resize, nullptr);
  resizes_installed = false;
  installed = false;
  sigemptyset(&caught);
}

void note_ending(void (*note)(int)) { ending_note = note; }

void set_command_group(pid_t group, bool has_terminal) {
  command_group = 0;
  command_has_terminal = has_terminal ? 1 : 0;
  command_group = group;
}

sigset_t ending_set() { return all_ending(); }

sigset_t caught_set() { return caught; }

void set_own_mode_wanted(bool wanted) { own_wanted = wanted ? 1 : 0; }

bool in_foreground(int fd) { return foreground_of(fd); }

bool set_mode_in_foreground(int fd, const termios& mode) {
  bool done = false;
  without_tty_stop([&] {
    if (!foreground_of(fd)) return;
    done = tcsetattr(fd, TCSANOW, &mode) == 0;
  });
  return done;
}

void take_foreground(int fd) {
  without_tty_stop([&] { tcsetpgrp(fd, getpgrp()); });
}

void hand_foreground(int fd, pid_t group) {
  without_tty_stop([&] { tcsetpgrp(fd, group); });
}

void set_open_line(int fd) { open_line_fd = fd; }

unsigned stops() { return static_cast<unsigned>(stop_count); }

bool take_continued() {
  if (!continued) return false;
  continued = 0;
  return true;
}

bool resize_pending() { return resized != 0; }

bool take_resize() {
  if (!resized) return false;
  resized = 0;
  return true;
}

}  // namespace platform::posix::signals
