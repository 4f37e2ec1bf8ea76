// Whether a process runs, from /proc, safe against the process vanishing while it is read.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace kov_proof {

// The state letter of /proc/PID/stat ('R' running, 'S' asleep, 'T' stopped, 'Z' ended, not yet
// reaped), or 0 when there is no such process.
inline char state_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// True while a process with this id runs; a zombie (ended, not yet reaped) counts as ended.
inline bool process_exists(pid_t pid) {
  const char state = state_of(pid);
  return state != 0 && state != 'Z';
}

}  // namespace kov_proof
