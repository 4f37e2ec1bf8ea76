#include "platform/dos.h"

#include <cstdio>

#include "platform/format.h"

namespace platform {

void dos_services::print_error(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void dos_services::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(format, args, [this](std::string_view text) { print(text); });
  va_end(args);
}

}  // namespace platform
