// Values in a /bin/sh line.
#include "platform/interpreter_quote.h"

#include <cstring>

namespace platform {

namespace {

bool shell_safe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so the second test keeps a zero byte from passing as
  // safe.
  return std::strchr("_./:@%+,=-", c) != nullptr && c != '\0';
}

}  // namespace

std::string interpreter_quote(const std::string& value) {
  bool safe = true;
  for (unsigned char c : value) safe = safe && shell_safe(c);
  if (safe) return value;
  std::string out = "'";
  for (char c : value) {
    // Single quotes allow no escape inside, so each quote closes the string, adds \' and reopens
    // it: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace platform
