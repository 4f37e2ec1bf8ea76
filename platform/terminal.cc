#include "platform/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signal_default.h"

namespace platform {

namespace {

// The signal handlers need the modes without an object: the terminal as the user had it and as
// the keys want it, for the one terminal whose mode is being kept.
struct kept_terminal {
  int fd = -1;
  termios normal{};
  termios keys{};
};
kept_terminal kept;
volatile sig_atomic_t have_kept = 0;  // `kept` is filled in
volatile sig_atomic_t in_keys_mode = 0;

// Every signal that ends the runner while it may hold the terminal: the three a user or the
// system sends to end it, ctrl-\ (SIGQUIT, which the keys mode still generates), and the two
// that a closed or full output raises (a pipe whose reader left, a file past its size limit).
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

bool in_foreground() { return tcgetpgrp(kept.fd) == getpgrp(); }

// Any of the ending signals: give the terminal back, then end by the same signal so the parent
// sees the true cause.
void end_by_signal(int sig) {
  if (have_kept) tcsetattr(kept.fd, TCSANOW, &kept.normal);
  raise_with_default_action(sig);
}

void install(int sig, void (*handler)(int));

// ctrl-z: the shell gets the terminal in its own mode while the runner is stopped.
void stop_by_signal(int sig) {
  int saved_errno = errno;
  if (have_kept) tcsetattr(kept.fd, TCSANOW, &kept.normal);
  raise_with_default_action(sig);  // stops here until SIGCONT
  install(sig, stop_by_signal);
  errno = saved_errno;
}

// Continued (fg): keys mode again, but only in the foreground; a background tcsetattr would stop
// the runner again with SIGTTOU.
void continued(int) {
  int saved_errno = errno;
  if (have_kept && in_keys_mode && in_foreground()) tcsetattr(kept.fd, TCSANOW, &kept.keys);
  errno = saved_errno;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(sig, &act, nullptr);
}

}  // namespace

terminal_mode::terminal_mode(int fd) : fd_(fd) {
  termios mode{};
  if (!isatty(fd) || tcgetattr(fd, &mode) != 0) return;
  is_tty_ = true;
  kept.fd = fd;
  kept.normal = mode;
  kept.keys = mode;
  kept.keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  kept.keys.c_cc[VMIN] = 1;
  kept.keys.c_cc[VTIME] = 0;
  have_kept = 1;
  for (int sig : ending_signals) {
    // A signal the runner was started with ignored (nohup) stays ignored.
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_IGN) install(sig, end_by_signal);
  }
  struct sigaction old {};
  sigaction(SIGTSTP, nullptr, &old);
  if (old.sa_handler == SIG_DFL) install(SIGTSTP, stop_by_signal);
  install(SIGCONT, continued);
}

terminal_mode::~terminal_mode() {
  if (!is_tty_) return;
  restore();
  have_kept = 0;
  for (int sig : ending_signals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == end_by_signal) signal(sig, SIG_DFL);
  }
  struct sigaction old {};
  sigaction(SIGTSTP, nullptr, &old);
  if (old.sa_handler == stop_by_signal) signal(SIGTSTP, SIG_DFL);
  signal(SIGCONT, SIG_DFL);
}

void terminal_mode::keys_mode() {
  if (!is_tty_) return;
  in_keys_mode = 1;
  tcsetattr(fd_, TCSANOW, &kept.keys);
}

void terminal_mode::restore() {
  if (!is_tty_) return;
  in_keys_mode = 0;
  tcsetattr(fd_, TCSANOW, &kept.normal);
}

}  // namespace platform
