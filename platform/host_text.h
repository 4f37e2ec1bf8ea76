// The loop host_to_cp437 runs on every host, apart from how one host character is decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/charset.h"

namespace platform {

// `decode(i, &ch)` reads the host character at byte `i` of `text` and gives its length in
// bytes, 0 where the bytes there are no character.
template <class Decode>
bool host_text_to_cp437(std::string_view text, std::string* out, std::string* err, Decode decode) {
  std::string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t ch = 0;
    const std::size_t n = decode(i, &ch);
    if (n == 0) {
      if (err) *err = "not a character of the locale's character set";
      return false;
    }
    const int cp = unicode_to_cp437(ch);
    if (cp < 0) {
      if (err) *err = "\"" + std::string(text.substr(i, n)) + "\" has no code page 437 character";
      return false;
    }
    result += static_cast<char>(cp);
    i += n;
  }
  *out = std::move(result);
  return true;
}

}  // namespace platform
