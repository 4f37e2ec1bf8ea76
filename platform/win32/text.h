// Text on the Windows host: the programs hold names and command lines as UTF-8, and every file,
// process and console call takes them as UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

// UTF-8 to UTF-16. Bytes that are no UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// The text of a Windows error code (GetLastError), without the trailing line break.
std::string error_text(unsigned long code);

}  // namespace platform::win32
