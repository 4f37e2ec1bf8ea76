// File-name matching as the directory search does it: "?" is one character, "*" any run of
// characters (dots too), ASCII letters match in either case. As DOS users expect, a pattern that
// ends in ".*" also matches a name with no dot at all when the rest of the pattern matches it:
// "*.*" matches every name, "GO.*" matches "GO" as well as "GO.TRG".
#pragma once

#include <string_view>

namespace platform {

constexpr unsigned char fold_case(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The wildcard rules alone, without the ".*" rule. Linear in the name for each star: the last
// star is the only one ever backtracked to.
constexpr bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || fold_case(static_cast<unsigned char>(pattern[p])) ==
                                         fold_case(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

constexpr bool name_matches(std::string_view pattern, std::string_view name) {
  if (wildcard_match(pattern, name)) return true;
  return pattern.ends_with(".*") && name.find('.') == std::string_view::npos &&
         wildcard_match(pattern.substr(0, pattern.size() - 2), name);
}

}  // namespace platform
