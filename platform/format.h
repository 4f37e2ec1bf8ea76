// printf-style formatting into a text handed to `sink`, for the console's cprintf and the
// programs' print_text. The length counts every byte, so a "%c" of NUL is kept.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

template <class Sink>
void vformat(const char* format, va_list args, Sink&& sink) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    sink(std::string_view(small, static_cast<std::size_t>(n)));
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    sink(std::string_view(big.data(), static_cast<std::size_t>(n)));
  }
  va_end(again);
}

}  // namespace platform
