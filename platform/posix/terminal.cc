#include "platform/posix/terminal.h"

#include <unistd.h>

#include "platform/posix/signals.h"

namespace platform::posix {

namespace {

bool same_keys_mode(const termios& a, const termios& b) {
  // Only what the key mode changes is compared, so other altered flags do not trigger a reset.
  constexpr tcflag_t keys_flags = ICANON | ECHO;
  return (a.c_lflag & keys_flags) == (b.c_lflag & keys_flags) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace

terminal_mode::terminal_mode(int fd) : fd_(fd) {
  if (!isatty(fd) || tcgetattr(fd, &normal_) != 0) {
    signals::hold(signals::terminal_owner{});
    return;
  }
  is_tty_ = true;
  keys_ = normal_;
  keys_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  keys_.c_cc[VMIN] = 1;
  keys_.c_cc[VTIME] = 0;
  signals::terminal_owner owner;
  owner.fd = fd;
  owner.user = normal_;
  owner.own = keys_;
  signals::hold(owner);
}

// The mode goes back while the handlers still stand: after release(), an ending signal could leave
// the key mode set.
terminal_mode::~terminal_mode() {
  restore();
  signals::release();
}

bool terminal_mode::in_foreground() const { return is_tty_ && signals::in_foreground(fd_); }

void terminal_mode::keys_mode() {
  if (!is_tty_) return;
  keys_wanted_ = true;
  signals::set_own_mode_wanted(true);
  signals::set_mode_in_foreground(fd_, keys_);
}

bool terminal_mode::keys_ready() {
  if (!is_tty_ || !keys_wanted_ || !signals::in_foreground(fd_)) return false;
  // Brought to the foreground without a continue (started in the background), or the mode
  // changed behind the runner's back: the key mode first.
  termios now{};
  if (tcgetattr(fd_, &now) == 0 && !same_keys_mode(now, keys_))
    signals::set_mode_in_foreground(fd_, keys_);
  return true;
}

void terminal_mode::restore() {
  if (!is_tty_) return;
  // Cleared before the mode is set, or a SIGCONT in between could bring the key mode back.
  keys_wanted_ = false;
  signals::set_own_mode_wanted(false);
  signals::set_mode_in_foreground(fd_, normal_);
}

void terminal_mode::lend() {
  if (!is_tty_) return;
  lent_in_foreground_ = signals::in_foreground(fd_);
  stops_when_lent_ = signals::stops();
  restore();
}

void terminal_mode::take_back() {
  if (!is_tty_) return;
  // Lent at stop count 2 and now at 3, the foreground stays where it is.
  if (lent_in_foreground_ && signals::stops() == stops_when_lent_ && !signals::in_foreground(fd_))
    signals::take_foreground(fd_);
  keys_mode();
}

// Stricter than in_foreground(): a terminal that is not the controlling one gives -1, which
// matches no group.
bool terminal_mode::owns_foreground() const { return is_tty_ && tcgetpgrp(fd_) == getpgrp(); }

bool terminal_mode::hand_foreground_to(pid_t group) {
  if (!owns_foreground()) return false;
  signals::hand_foreground(fd_, group);
  lent_in_foreground_ = true;
  stops_when_lent_ = signals::stops();
  return true;
}

void terminal_mode::take_foreground_from(pid_t group) {
  if (is_tty_ && tcgetpgrp(fd_) == group) signals::take_foreground(fd_);
}

bool terminal_mode::mode(termios& now) const { return is_tty_ && tcgetattr(fd_, &now) == 0; }

void terminal_mode::set_mode(const termios& mode) {
  if (is_tty_) signals::set_mode_in_foreground(fd_, mode);
}

}  // namespace platform::posix
