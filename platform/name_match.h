// File-name matching as the directory search does it: "?" is one character of the locale's set
// (in UTF-8 all the bytes of one character), "*" any run of
// characters (dots too), ASCII letters match in either case (the Windows search upper-cases both
// by its file system's rule first, win32/host.h). As DOS users expect, a pattern that
// ends in ".*" also matches a name with no dot at all when the rest of the pattern matches it:
// "*.*" matches every name, "GO.*" matches "GO" as well as "GO.TRG".
#pragma once

#include <string_view>

#include "platform/charset.h"

namespace platform {

constexpr unsigned char fold_case(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The bytes of the character that starts at name[n]: one, or in UTF-8 the lead byte and the
// continuation bytes after it.
constexpr std::size_t char_length(std::string_view name, std::size_t n, bool utf8) {
  std::size_t end = n + 1;
  if (utf8 && static_cast<unsigned char>(name[n]) >= 0xc0)
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) ++end;
  return end - n;
}

// The wildcard rules alone, without the ".*" rule. Linear in the name for each star: the last
// star is the only one ever backtracked to. A star gives back whole characters, so "?" never
// stands for part of one.
constexpr bool wildcard_match(std::string_view pattern, std::string_view name, bool utf8 = false) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += char_length(name, n, utf8);
    } else if (p < pattern.size() && fold_case(static_cast<unsigned char>(pattern[p])) ==
                                         fold_case(static_cast<unsigned char>(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      star_n += char_length(name, star_n, utf8);
      n = star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

constexpr bool name_matches(std::string_view pattern, std::string_view name, bool utf8) {
  if (wildcard_match(pattern, name, utf8)) return true;
  return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         wildcard_match(pattern.substr(0, pattern.size() - 2), name, utf8);
}

// In the locale's character set.
inline bool name_matches(std::string_view pattern, std::string_view name) {
  return name_matches(pattern, name, host_is_utf8());
}

}  // namespace platform
