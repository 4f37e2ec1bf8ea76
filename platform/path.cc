/*
 * Splits a search pattern purely as text, without consulting the file system.
 */
#include "platform/path.h"

namespace platform {

pattern_parts split_pattern(std::string_view pattern) {
  const std::size_t sep = pattern.find_last_of(directory_separators);
  if (sep == std::string_view::npos) return {".", std::string(pattern), ""};
  // With sep 0, a cut of length sep would leave "/x" an empty directory, not the root.
  std::string_view dir = pattern.substr(0, sep == 0 ? 1 : sep);
#ifdef _WIN32
  if (sep == 2 && pattern[1] == ':') dir = pattern.substr(0, 3);  // "C:\" is the drive's root
#endif
  return {std::string(dir), std::string(pattern.substr(sep + 1)),
          std::string(pattern.substr(0, sep + 1))};
}

}  // namespace platform
