// Turns the bytes a terminal sends for one key into the PC key codes both programs read: an
// ordinary key is its character code 0-255, an extended key is 0 followed by its scan code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/charset.h"
#include "platform/keys.h"

namespace platform {

// code of bytes that are read and dropped (an unknown escape sequence, Alt with a key, a
// terminal's reply), and of a typed character code page 437 cannot hold, which the reader
// refuses visibly.
inline constexpr int key_dropped = -1;
inline constexpr int key_refused = -2;

// One decoded key. code key_extended with scan > 0: an extended key; code below 0: no key
// (key_dropped, key_refused).
struct key_event {
  int code = -1;
  int scan = 0;
};

enum class decode_status {
  complete,  // `length` bytes form `key`
  partial,   // a prefix of a longer sequence: wait for more bytes (or the lone-ESC timeout)
  not_key,   // empty input
};

struct decode_result {
  decode_status status = decode_status::not_key;
  std::size_t length = 0;
  key_event key;
};

// How long a begun sequence (a lone ESC above all) waits for its next byte before it is taken
// as it stands: ESCDELAY milliseconds from the environment, as ncurses reads it, else the
// default.
inline constexpr int default_sequence_wait_ms = 40;
int sequence_wait_ms();

class key_decoder {
 public:
  // Knows the CSI and SS3 forms of xterm, tmux and the Linux console.
  key_decoder();

  // Adds a terminal's own sequence for an extended key (from terminfo: posix/terminfo.h).
  void add_sequence(std::string bytes, int scan);

  // Decodes the key at the start of `bytes`. With `flush` set (the lone-ESC wait ran out),
  // a partial sequence is taken as it stands: a lone ESC is ESC, a cut sequence is dropped.
  decode_result decode(std::span<const unsigned char> bytes, bool flush = false) const;

 private:
  struct entry {
    std::string bytes;
    key_event key;
  };
  std::vector<entry> table_;
};

}  // namespace platform
