#include "platform/posix/claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::posix {

namespace {

// Never waits on a fifo or a lease, never takes a terminal, never reaches the commands.
constexpr int open_flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Reasons a file can still be opened for reading when it cannot be for writing: no write
// permission, a read-only or immutable file or mount, a program being run, a lease held.
bool may_read_instead(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY ||
         error == EWOULDBLOCK;
}

// Nothing under the name, or nothing there that can be a regular file.
bool means_gone(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR ||
         error == ENXIO || error == ENODEV;
}

struct flock claim_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = claim_offset;
  range.l_len = 1;
  return range;
}

enum class lock_result { set, held_elsewhere, unsupported };

// Sets the lock; `ofd` tells which kind was set. A kernel without open file description
// locks falls back to the process's own lock, which serves as well between runners, each being
// a process of its own.
lock_result set_lock(int fd, short type, bool& ofd) {
  struct flock range = claim_range(type);
  ofd = true;
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return lock_result::set;
  int error = errno;
  if (error == EINVAL) {
    ofd = false;
    range = claim_range(type);
    if (fcntl(fd, F_SETLK, &range) == 0) return lock_result::set;
    error = errno;
  }
  if (error == EAGAIN || error == EACCES) return lock_result::held_elsewhere;
  return lock_result::unsupported;
}

// Whether any other holder has a lock on the claim's byte.
bool others_hold(int fd, bool ofd) {
  struct flock probe = claim_range(F_WRLCK);
  if (fcntl(fd, ofd ? F_OFD_GETLK : F_GETLK, &probe) != 0) return true;  // cannot tell: let go
  return probe.l_type != F_UNLCK;
}

}  // namespace

file_claim::candidate file_claim::open_candidate(int dir_fd, const char* name) {
  candidate c;
  c.fd = openat(dir_fd, name, O_WRONLY | open_flags);
  c.writable = c.fd >= 0;
  if (c.fd < 0 && may_read_instead(errno)) c.fd = openat(dir_fd, name, O_RDONLY | open_flags);
  if (c.fd < 0) {
    c.gone = means_gone(errno);
    return c;
  }
  struct stat st;
  if (fstat(c.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(c.fd);
    c.fd = -1;
    c.gone = true;
  }
  return c;
}

bool file_claim::settle(candidate c, int dir_fd, const char* name) {
  release();
  bool ofd = true;
  switch (set_lock(c.fd, c.writable ? F_WRLCK : F_RDLCK, ofd)) {
    case lock_result::held_elsewhere:
      close(c.fd);
      return false;
    case lock_result::unsupported:
      close(c.fd);
      return true;  // no one can claim it here: found as a lone runner finds it
    case lock_result::set:
      break;
  }
  // A read lock is shared: it is a claim only while no other holder stands beside it.
  if (!c.writable && others_hold(c.fd, ofd)) {
    close(c.fd);
    return false;
  }
  // The name may have been given to another file between the open and the lock (the one
  // opened having been moved on by the runner that held it meanwhile): the claim is good only
  // for the file that still bears the name.
  struct stat held, now;
  if (fstat(c.fd, &held) != 0 || fstatat(dir_fd, name, &now, 0) != 0 || held.st_dev != now.st_dev ||
      held.st_ino != now.st_ino) {
    close(c.fd);
    return false;
  }
  fd_ = c.fd;
  return true;
}

bool file_claim::take(int dir_fd, const char* name) {
  release();
  candidate c = open_candidate(dir_fd, name);
  if (c.gone) return false;
  if (c.fd < 0) return true;  // neither readable nor writable: no one can claim it
  return settle(c, dir_fd, name);
}

void file_claim::release() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace platform::posix
