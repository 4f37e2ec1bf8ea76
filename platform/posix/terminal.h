// The terminal mode of standard input for the runner: saved once, the key mode while the runner
// waits, the user's own mode for a launched program, and the user's mode again on every way out
// (normal end, exit, and the ending and stop signals of platform/posix/signals.h).
//
// The runner may run in the background (`kov >log &`): it then leaves the terminal to the shell
// and reads no keys; the key mode is set once it is in the foreground.
#pragma once

#include <sys/types.h>
#include <termios.h>

namespace platform::posix {

class terminal_mode {
 public:
  // Saves the mode of `fd` when it is a terminal and holds the terminal for the signal handlers
  // (without a terminal they still end a running command).
  explicit terminal_mode(int fd);
  ~terminal_mode();
  terminal_mode(const terminal_mode&) = delete;
  terminal_mode& operator=(const terminal_mode&) = delete;

  bool is_terminal() const { return is_tty_; }
  bool in_foreground() const;
  // Non-canonical, no echo, so single keys arrive at once: now in the foreground, else when
  // keys_ready() first finds the runner there.
  void keys_mode();
  // True when keys may be read now: the runner is in the foreground, in the key mode.
  bool keys_ready();
  // Back to the mode saved at start (in the foreground; the background leaves it to the shell).
  void restore();

  // Around a launched program: the user's mode for it, then the key mode back. A program that
  // took the terminal's foreground for itself and left it so (an interactive shell that was
  // killed) has it taken back, unless the runner was stopped meanwhile and so may have been
  // sent to the background on purpose.
  void lend();
  void take_back();

  int fd() const { return fd_; }
  // True when the runner's own process group is the terminal's foreground now, so it may hand
  // the foreground on.
  bool owns_foreground() const;
  // Makes `group` (a launched program's) the terminal's foreground when the runner has it; the
  // runner takes it back in take_back(). False when the runner was not in the foreground.
  bool hand_foreground_to(pid_t group);
  // Takes the foreground back from `group` if that group has it (the runner is about to stop).
  void take_foreground_from(pid_t group);
  // The terminal's mode, and setting it in the foreground (a stopped program's mode is kept).
  bool mode(termios& now) const;
  void set_mode(const termios& mode);

 private:
  int fd_;
  bool is_tty_ = false;
  bool keys_wanted_ = false;
  termios normal_{};
  termios keys_{};
  bool lent_in_foreground_ = false;
  unsigned stops_when_lent_ = 0;
};

}  // namespace platform::posix
