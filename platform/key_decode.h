// Turns the bytes a terminal sends for one key into the PC key codes both programs read: an
// ordinary key is its character code 0-255, an extended key is 0 followed by its scan code.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace platform {

// One decoded key. code key_extended with scan > 0: an extended key. code -1: bytes that are
// read and dropped (an unknown escape sequence, a character with no code page 437 byte).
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

// How long a lone ESC waits for a following byte before it counts as the ESC key.
inline constexpr int esc_wait_ms = 40;

class key_decoder {
 public:
  // Knows the CSI and SS3 forms of xterm, tmux and the Linux console.
  key_decoder();

  // Adds a terminal's own sequence for an extended key (from terminfo).
  void add_sequence(std::string bytes, int scan);
  // Adds the key strings terminfo gives for $TERM, where there is a terminfo entry.
  void load_terminfo();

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

// Code page 437: the character a byte stands for (the glyphs of 0x01-0x1F and 0x7F included;
// 0x00 gives U+0000), and the byte for a character, -1 when the code page has none.
char32_t cp437_to_unicode(unsigned char byte);
int unicode_to_cp437(char32_t ch);

}  // namespace platform
