// What the programs write to the standard streams, the same on every host around the host's
// write_text.
#include "platform/program_text.h"

#include <cstdarg>

#include "platform/format.h"

namespace platform {

bool print_text(std::FILE* stream, const char* format, ...) {
  bool ok = true;
  va_list args;
  va_start(args, format);
  vformat(format, args, [&](std::string_view text) { ok = write_text(stream, text) && ok; });
  va_end(args);
  return ok;
}

}  // namespace platform
