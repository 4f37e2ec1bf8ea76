// How the host writes paths: the separator the runner joins the watched directory and a name
// with, and the characters that end a directory part.
#pragma once

namespace platform {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
inline constexpr const char* directory_separators = "\\/";
#else
inline constexpr char path_separator = '/';
inline constexpr const char* directory_separators = "/";
#endif

}  // namespace platform
