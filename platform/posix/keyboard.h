// Key input from a terminal: the byte stream of one file descriptor, decoded into key codes.
#pragma once

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "platform/key_decode.h"

namespace platform::posix {

class keyboard {
 public:
  // Reads from `fd` (normally standard input, already in non-canonical mode).
  explicit keyboard(int fd, const key_decoder& decoder);

  // True when a whole key has arrived; never blocks longer than the sequence wait (read from
  // ESCDELAY when the keyboard is made).
  bool key_waiting();
  // The next key without removing it; only valid after key_waiting() returned true.
  key_event peek_key();
  // Waits for the next key and removes it. At end of input returns code -1 for ever.
  key_event read_key();

  // Called when a wait for input was interrupted by a signal (e.g. SIGWINCH, so the screen can be
  // drawn again); the wait then goes on.
  void set_interrupt_hook(std::function<void()> hook) { interrupt_hook_ = std::move(hook); }
  // Called for each typed character code page 437 cannot hold (it is not stored as a key).
  void set_refuse_hook(std::function<void()> hook) { refuse_hook_ = std::move(hook); }

 private:
  bool fill(int timeout_ms);
  bool decode_pending(bool flush);
  bool settle(bool block);

  int fd_;
  const key_decoder& decoder_;
  std::vector<unsigned char> bytes_;
  std::deque<key_event> keys_;
  bool eof_ = false;
  int wait_ms_;
  std::function<void()> interrupt_hook_;
  std::function<void()> refuse_hook_;
};

}  // namespace platform::posix
