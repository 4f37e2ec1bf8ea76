// How the host writes paths: the separator the runner joins the watched directory and a name
// with, the characters that end a directory part, and a search pattern taken apart.
#pragma once

#include <string>
#include <string_view>

namespace platform {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
inline constexpr const char* directory_separators = "\\/";
#else
inline constexpr char path_separator = '/';
inline constexpr const char* directory_separators = "/";
#endif

// A search pattern taken apart at its last directory separator.
struct pattern_parts {
  std::string dir;             // the directory the search reads: "." for none, the root kept whole
  std::string name;            // what the names in it must match
  std::string dir_as_written;  // the pattern up to the name, separator kept ("" for none)
};

// The directory and name parts of `pattern`: "in/*.trg" reads "in" for "*.trg", "/x" the root,
// "x" the current directory; on Windows "C:\x" reads the drive's root "C:\".
pattern_parts split_pattern(std::string_view pattern);

}  // namespace platform
