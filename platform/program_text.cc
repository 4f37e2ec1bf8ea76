// What the programs write to the standard streams, the same on every host around the host's
// write_text.
#include "platform/program_text.h"

#include <cstdarg>

#include "platform/format.h"

namespace platform {

namespace {

// The length of the UTF-8 character `text` starts with (its lead byte and continuation bytes);
// 0 when it starts with none.
std::size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (n == 0 || lead > 0xf4 || text.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string escape_controls(std::string_view text, std::string_view also) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char b) {
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      hex(c);  // U+0080 to U+009F in UTF-8
      hex(next);
      ++i;
    } else if (const std::size_t n = utf8_length(text.substr(i)); n > 1) {
      out.append(text.substr(i, n));  // another character, whole
      i += n - 1;
    } else if (c >= 0x80 && c <= 0x9f) {
      // A byte of no UTF-8 character: a C1 control where bytes are characters (Latin-1).
      hex(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool print_text(std::FILE* stream, const char* format, ...) {
  bool ok = true;
  va_list args;
  va_start(args, format);
  vformat(format, args, [&](std::string_view text) { ok = write_text(stream, text) && ok; });
  va_end(args);
  return ok;
}

}  // namespace platform
