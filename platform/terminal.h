// The terminal mode of standard input: saved once, changed for a run, and put back on every
// way out (normal end, exit, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ: restore, then
// end by the same signal).
#pragma once

namespace platform {

class terminal_mode {
 public:
  // Saves the mode of `fd` when it is a terminal and installs the restoring signal handlers.
  explicit terminal_mode(int fd);
  ~terminal_mode();
  terminal_mode(const terminal_mode&) = delete;
  terminal_mode& operator=(const terminal_mode&) = delete;

  bool is_terminal() const { return is_tty_; }
  // Non-canonical, no echo, so single keys arrive at once.
  void keys_mode();
  // Back to the mode saved at start (a launched program gets the terminal as the user had it).
  void restore();

 private:
  int fd_;
  bool is_tty_ = false;
};

}  // namespace platform
