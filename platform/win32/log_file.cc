// The event log on Windows: the C runtime's descriptors, opened by the UTF-16 name.
#include "platform/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace platform {

const int log_stderr = 2;

int log_open(const char* path, std::string* why) {
  // Append access without write access: Windows then puts each write whole at the end of the
  // file as it is at that moment, also when several runners write one file (the C runtime's
  // _O_APPEND moves to the end and then writes, and a write of another runner can come
  // between). Read access is for the lock log_write takes. Not inherited by the commands;
  // shared for reading and writing, not for deletion.
  HANDLE h = CreateFileW(
      win32::widen(path).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = std::strerror(win32::errno_of(GetLastError()));
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    *why = std::strerror(errno);
    CloseHandle(h);
  }
  return fd;
}

// The log is opened without sharing its deletion, so it is neither moved nor removed under the
// runner: it always names the file.
bool log_names_file(const char*, int) { return true; }

namespace {

// The byte the writers of one log lock while they write: far past any end the file can reach,
// so no reader or writer of the text is kept out.
OVERLAPPED lock_byte() {
  OVERLAPPED at{};
  at.Offset = 0xfffffffe;
  at.OffsetHigh = 0x7fffffff;
  return at;
}

}  // namespace

long log_write(int fd, const char* data, std::size_t size) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD type = FILE_TYPE_UNKNOWN;
  if (fd == log_stderr || h == INVALID_HANDLE_VALUE || (type = GetFileType(h)) != FILE_TYPE_DISK)
    return ::_write(fd, data, static_cast<unsigned>(size));
  // Where appending alone is not whole (Wine moves to the end, then writes), the writers take
  // turns by a lock; a second at most, then the line is written as it is.
  OVERLAPPED at = lock_byte();
  bool locked = false;
  for (int i = 0; i < 1000 && !locked; ++i) {
    locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
    if (!locked) Sleep(1);
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr);
  const DWORD error = GetLastError();
  if (locked) UnlockFileEx(h, 0, 1, 0, &at);
  if (!ok) {
    errno = win32::errno_of(error);
    return -1;
  }
  return static_cast<long>(written);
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
