#include "platform/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

const int log_stderr = STDERR_FILENO;

int log_open(const char* path) {
  // O_APPEND: each line lands whole at the end, also when several runners write one file.
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
}

long log_write(int fd, const char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void log_close(int fd) { ::close(fd); }

bool log_is_journal(int fd) {
  // systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it gave; a descriptor the
  // service redirected elsewhere (or one inherited by a child of the service) is another file.
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

wall_time log_clock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<long long>(now.tv_sec), static_cast<int>(now.tv_nsec)};
}

const char* ending_signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGXFSZ:
      return "SIGXFSZ";
    default:
      return nullptr;
  }
}

std::string signal_description(int sig) { return strsignal(sig); }

}  // namespace platform
