// The waits of a POSIX host: whole seconds on the monotonic clock, and waits that the keyboard
// (ESC) and a change source's descriptor can end early.
#pragma once

#include <functional>
#include <utility>

namespace platform::posix {

// Waits `seconds` whole seconds, exactly (a signal does not shorten it).
void whole_sleep(unsigned short seconds);
// The monotonic clock, in milliseconds.
long long now_ms();

// The keyboard as a wait sees it: the terminal to wait on (-1: none) and ESC's code when ESC is
// among the keys waiting, else -1 (the keys before it may be taken; reading may take bytes from
// `fd` into a buffer).
struct key_wake {
  int fd = -1;
  std::function<int()> waiting_key;
};

// Waits `ms` milliseconds, exactly.
void sleep_ms(long long ms);

// The waits of this process that ESC ends: the keyboard they look at, and whether it is gone.
class key_waits {
 public:
  explicit key_waits(key_wake keys = {}) : keys_(std::move(keys)) {}

  // An exact wait of `seconds` (the Enable Delay, the settle waits, the waits before the first
  // poll), which only ESC waiting ends early.
  void sleep(unsigned short seconds);

  enum class woke { timeout, ready, key, esc, failed };
  // Waits at most `ms` for ESC and, when `fd` is not -1, for `fd` to be readable. From the
  // background the terminal is looked at again every second (a timeout): once kov is brought
  // to the foreground ESC must reach it.
  woke wait(long long ms, int fd);

 private:
  key_wake keys_;
  bool keyboard_gone_ = false;  // no more keys will come
};

}  // namespace platform::posix
