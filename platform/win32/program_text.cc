// The arguments and the standard streams on Windows: the arguments read from the UTF-16
// command line, and text written to a console with WriteConsoleW, as the C runtime would
// otherwise pass the bytes to the console's code page.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cerrno>

#include "platform/program_text.h"
#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace platform {

void open_missing_standard_streams() {}

program_arguments::program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) texts_.push_back(win32::narrow(wide[i]));
    LocalFree(wide);
  } else {
    texts_.assign(argv, argv + argc);  // no memory for the wide ones: the runtime's
  }
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

namespace {

bool write_handle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
      errno = win32::errno_of(GetLastError());
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

}  // namespace

bool write_text(std::FILE* stream, std::string_view text) {
  // What the stream still holds goes first.
  if (std::fflush(stream) != 0) return false;
  const int fd = _fileno(stream);
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = win32::widen(text);
    DWORD written = 0;
    if (!wide.empty() &&
        !WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      errno = win32::errno_of(GetLastError());
      return false;
    }
    return true;
  }
  // Written here rather than by the runtime, which says a closed pipe is EINVAL. A stream in
  // text mode (the default) has CR LF line ends, as the runtime would write them.
  const int was = _setmode(fd, _O_BINARY);
  if (was != -1) _setmode(fd, was);
  if (was == -1 || (was & _O_BINARY) != 0) return write_handle(h, text);
  std::string lines;
  lines.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  return write_handle(h, lines);
}

}  // namespace platform
