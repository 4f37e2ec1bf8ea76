// kov.cfg's file calls on POSIX: everything relative to the directory found when the path was
// located, so a link changed later is not followed; links weighed by the rule of safe_path.
#include "platform/config_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/linux/calls.h"
#include "platform/posix/linux/safe_path.h"

namespace platform {

namespace {

using posix::file_refusal;
using posix::read_refusal;
using posix::resolve_path;
using posix::resolved_path;

int fd_of(const host_handle& h) { return static_cast<int>(h.get()); }

// errno after a failed call, never 0.
int failure() { return errno != 0 ? errno : EIO; }

file_identity identity_of(const struct stat& st) {
  file_identity id;
  id.volume = st.st_dev;
  id.index = st.st_ino;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// Only a regular file is kov.cfg; 0, or EISDIR or EINVAL for what else stands there.
int regular_or_why(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure();
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

bool write_all(int fd, const unsigned char* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// The new name must reach the disk before the save is reported as done.
void sync_directory(const file_place& at) { ::fsync(fd_of(at.dir)); }

}  // namespace

void close_host_handle(std::intptr_t value) noexcept { ::close(static_cast<int>(value)); }

// Closing the descriptor lets go of its flock.
void release_save_lock(const host_handle&) noexcept {}

int locate_file(const char* path, file_place& out, std::string& write_refusal,
                std::string& read_refused) {
  resolved_path found;
  // A link to nowhere is not written through: it names no file to create.
  if (!resolve_path(path, found)) return failure();
  if (!found.exists && found.via_link) return ENOENT;
  int fd = ::openat(found.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be searched but not listed still holds the file.
  if (fd < 0 && errno == EACCES) {
    fd = found.dir_fd;
    found.dir_fd = -1;
  }
  if (fd < 0) return failure();
  out.dir = host_handle(fd);
  out.name = found.name;
  write_refusal = found.refusal;
  read_refused = read_refusal(found);
  return 0;
}

int trust_for_running(const file_place& at, const host_handle& file, std::string& refusal) {
  struct stat dir {
  }, st{};
  if (::fstat(fd_of(at.dir), &dir) != 0 || ::fstat(fd_of(file), &st) != 0) return failure();
  refusal = file_refusal(dir, st, ::geteuid());
  return 0;
}

int open_existing(const file_place& at, host_handle& file, int& write_error) {
  write_error = 0;
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(fd_of(at.dir), at.name.c_str(), O_RDWR | flags);
  if (fd < 0 && errno != ENOENT && errno != EISDIR) {
    const int rw_errno = errno;
    fd = ::openat(fd_of(at.dir), at.name.c_str(), O_RDONLY | flags);
    if (fd < 0) return rw_errno;
    write_error = rw_errno;
  }
  if (fd < 0) return failure();
  host_handle opened(fd);
  if (const int e = regular_or_why(fd); e != 0) return e;
  file = std::move(opened);
  return 0;
}

int open_to_read(const char* path, host_handle& file) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure();
  host_handle opened(fd);
  if (const int e = regular_or_why(fd); e != 0) return e;
  file = std::move(opened);
  return 0;
}

int read_start(const host_handle& file, std::span<unsigned char> buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd_of(file), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int identify(const host_handle& file, file_identity& id) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return failure();
  id = identity_of(st);
  return 0;
}

standing_file look_up(const file_place& at) {
  standing_file s;
  struct stat st {};
  if (::fstatat(fd_of(at.dir), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return s;
  s.there = true;
  s.regular = S_ISREG(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  s.identity = identity_of(st);
  s.links = static_cast<unsigned>(st.st_nlink);
  s.kept = st.st_mode & 07777;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  return s;
}

int write_temporary(const file_place& at, const std::string& temp,
                    std::span<const unsigned char> bytes, const standing_file* like) {
  const int dir = fd_of(at.dir);
  // A new file gets 0666 less the umask; a replacement is made ours alone until it has the
  // old file's owner and bits.
  const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                          like ? 0600 : 0666);
  if (fd < 0) return failure();
  int e = 0;
  // The new file keeps the old one's owner where we may give it (root saving a user's file);
  // otherwise it is ours. Before fchmod, which chown could clear bits of.
  if (like) {
    const int best_effort = ::fchown(fd, like->owner, like->group);
    (void)best_effort;
    if (::fchmod(fd, like->kept) != 0) e = failure();
  }
  if (e == 0 && !write_all(fd, bytes.data(), bytes.size())) e = failure();
  if (e == 0 && ::fsync(fd) != 0) e = failure();
  if (::close(fd) != 0 && e == 0) e = failure();
  if (e != 0) ::unlinkat(dir, temp.c_str(), 0);
  return e;
}

int link_into_place(const file_place& at, const std::string& temp) {
  const int dir = fd_of(at.dir);
  int r = ::linkat(dir, temp.c_str(), dir, at.name.c_str(), 0);
  if (r != 0 && errno != EEXIST) {
    // A file system without hard links: a rename that never replaces does the same.
    r = posix::rename_no_replace(dir, temp.c_str(), at.name.c_str());
    if (r == 0) {
      sync_directory(at);
      return 0;
    }
  }
  const int e = r == 0 ? 0 : failure();
  ::unlinkat(dir, temp.c_str(), 0);
  if (e == 0) sync_directory(at);
  return e;
}

int replace_by_rename(const file_place& at, const std::string& temp) {
  const int dir = fd_of(at.dir);
  if (::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) {
    const int e = failure();
    ::unlinkat(dir, temp.c_str(), 0);
    return e;
  }
  sync_directory(at);
  return 0;
}

int open_for_writing(const file_place& at, host_handle& file) {
  const int fd = ::openat(fd_of(at.dir), at.name.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure();
  file = host_handle(fd);
  return 0;
}

int write_whole(host_handle& file, std::span<const unsigned char> bytes) {
  const int fd = fd_of(file);
  int e = 0;
  for (std::size_t at = 0; at < bytes.size() && e == 0;) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno != EINTR) e = failure();
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  if (e == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) e = failure();
  if (e == 0 && ::fsync(fd) != 0) e = failure();
  // Closed here: a failure to close is a failure to write.
  if (::close(static_cast<int>(file.release())) != 0 && e == 0) e = failure();
  return e;
}

const char* const save_lock_name = "an flock on the directory";

int lock_directory(const file_place& at, save_lock& lock, int wait_ms) {
  // The directory opened anew, so that the lock is this descriptor's alone.
  const int fd = ::openat(fd_of(at.dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure();
  host_handle opened(fd);
  // Tried without waiting, again every 20 ms: a blocking flock would wait for ever on a lock
  // any reader of the directory may take and keep.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += wait_ms / 1000;
  deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failure();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
      return ETIMEDOUT;
    const timespec pause{0, 20000000L};
    ::nanosleep(&pause, nullptr);
  }
  lock.handle = std::move(opened);
  return 0;
}

}  // namespace platform
