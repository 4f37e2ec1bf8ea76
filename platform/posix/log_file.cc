#include "platform/log_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/linux/calls.h"
#include "platform/posix/linux/safe_path.h"

namespace platform {

using posix::resolve_path;
using posix::resolved_path;

const int log_stderr = STDERR_FILENO;

namespace {

// Opens the entry `place` resolved to: -1 with errno, EAGAIN when a link took its place
// meanwhile.
int open_resolved(const resolved_path& place) {
  // O_APPEND: each line lands whole at the end, also when several runners write one file.
  // O_NONBLOCK: a FIFO without a reader fails at once instead of waiting for one.
  int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (!place.kernel_link) flags |= O_NOFOLLOW | O_CREAT;
  const int fd = ::openat(place.dir_fd, place.name.c_str(), flags, 0666);
  if (fd < 0 && errno == ELOOP && !place.kernel_link) errno = EAGAIN;
  return fd;
}

// The descriptor of this process that `place` names through the kernel's link
// (/dev/stderr is /proc/self/fd/2), taken again; -1 when it names none. A socket (the output
// a service manager gave) cannot be opened by name, but the descriptor is there to use.
int own_descriptor(const resolved_path& place) {
  if (!place.kernel_link || !posix::is_own_descriptor_folder(place.dir_fd)) return -1;
  char* end = nullptr;
  const long n = std::strtol(place.name.c_str(), &end, 10);
  if (place.name.empty() || *end != '\0' || n < 0 || n > INT_MAX) return -1;
  return ::fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 3);
}

// Why a file could not be opened for the log: a FIFO or a socket without a reader is said so.
std::string open_failure(const resolved_path& place, int e) {
  struct stat st {};
  if (e == ENXIO && ::fstatat(place.dir_fd, place.name.c_str(), &st, 0) == 0 &&
      S_ISSOCK(st.st_mode))
    return "a socket, which is no file to open";
  return e == ENXIO ? "a FIFO no program reads" : std::strerror(e);
}

// Whether the log may be kept open as `fd`; the reason in `*why` when not.
bool fit_for_log(int fd, std::string* why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (S_ISFIFO(st.st_mode)) return true;  // stays non-blocking
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    *why = "neither a regular file nor a terminal, character device, FIFO or socket";
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int log_open(const char* path, std::string* why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    resolved_path place;
    if (!resolve_path(path, place)) {
      *why = std::strerror(errno);
      return -1;
    }
    if (!place.refusal.empty()) {
      *why = place.refusal;
      return -1;
    }
    int fd = open_resolved(place);
    if (fd < 0 && errno == EAGAIN) continue;
    if (fd < 0 && errno == ENXIO) {
      const int e = errno;
      fd = own_descriptor(place);
      errno = e;
    }
    if (fd < 0) {
      *why = open_failure(place, errno);
      return -1;
    }
    if (!fit_for_log(fd, why)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  *why = "replaced by a symbolic link while it was opened";
  return -1;
}

bool log_names_file(const char* path, int fd) {
  struct stat named {
  }, open{};
  return ::stat(path, &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

long log_write(int fd, const char* data, std::size_t size) {
  // SIGPIPE and SIGXFSZ held back for the write: a reader gone or a file too big come as
  // EPIPE and EFBIG. The signal this write raised is taken away again; one that was already
  // waiting stays for the program.
  sigset_t held, before, waiting;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigpending(&waiting);
  const bool pipe_waiting = sigismember(&waiting, SIGPIPE) == 1;
  const bool size_waiting = sigismember(&waiting, SIGXFSZ) == 1;
  sigprocmask(SIG_BLOCK, &held, &before);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved_errno = errno;
  sigpending(&waiting);
  sigset_t raised;
  sigemptyset(&raised);
  if (!pipe_waiting && sigismember(&waiting, SIGPIPE) == 1) sigaddset(&raised, SIGPIPE);
  if (!size_waiting && sigismember(&waiting, SIGXFSZ) == 1) sigaddset(&raised, SIGXFSZ);
  const timespec now{};
  while (sigtimedwait(&raised, nullptr, &now) > 0) {
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved_errno;
  return static_cast<long>(n);
}

bool log_take_back(int fd, std::size_t written) {
  struct stat st {};
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // appending: just after the bytes written
  if (end < static_cast<off_t>(written) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != end)
    return false;
  return ::ftruncate(fd, end - static_cast<off_t>(written)) == 0;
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

int journal_open() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

long journal_send(int socket, const char* entry, std::size_t size) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  static constexpr char path[] = "/run/systemd/journal/socket";
  std::memcpy(to.sun_path, path, sizeof path);
  ssize_t n;
  do {
    n = ::sendto(socket, entry, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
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
