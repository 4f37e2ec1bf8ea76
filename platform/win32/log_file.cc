// The event log on Windows: the C runtime's descriptors, opened by the UTF-16 name.
#include "platform/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/win32/text.h"

namespace platform {

const int log_stderr = 2;

int log_open(const char* path, std::string* why) {
  // _O_APPEND: each line lands whole at the end, also when several runners write one file.
  const int fd =
      ::_wopen(win32::widen(path).c_str(),
               _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) *why = std::strerror(errno);
  return fd;
}

// The C runtime opens files without sharing their deletion, so an open log is neither moved
// nor removed under the runner: it always names the file.
bool log_names_file(const char*, int) { return true; }

long log_write(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}

// The cut line stays; the next one starts on a line of its own.
bool log_take_back(int, std::size_t) { return false; }

void log_close(int fd) { ::_close(fd); }

// Windows has no journal stream.
bool log_is_journal(int) { return false; }

int journal_open() { return -1; }

long journal_send(int, const char*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

wall_time log_clock() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // 100 ns steps since 1601-01-01.
  const long long ticks =
      static_cast<long long>(static_cast<unsigned long long>(ft.dwHighDateTime) << 32 |
                             ft.dwLowDateTime) -
      116444736000000000LL;
  return {ticks / 10000000, static_cast<int>(ticks % 10000000) * 100};
}

const char* ending_signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGBREAK:
      return "SIGBREAK";
    default:
      return nullptr;
  }
}

std::string signal_description(int sig) {
  switch (sig) {
    case SIGINT:
      return "Interrupt";
    case SIGTERM:
      return "Terminated";
    case SIGBREAK:
      return "Break";
    default:
      return "Signal " + std::to_string(sig);
  }
}

}  // namespace platform
