#include "config/config_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/posix/safe_path.h"

namespace {

constexpr const char* creating_message =
    " KORVALENTH Configuration file not found, creating one....\n";

std::string reason(const char* path, int err) {
  return std::string(path) + ": " + std::strerror(err);
}

// Reads up to record_size bytes; a short file leaves the rest zero.
bool read_record(int fd, unsigned char* buf, const char* path, std::string* err) {
  std::size_t got = 0;
  while (got < record_size) {
    ssize_t n = ::read(fd, buf + got, record_size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = reason(path, errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens an existing kov.cfg relative to its directory, not following a link in its name: for
// update if allowed, else for reading (`write_errno` then says why not). -1 with errno set
// when it cannot be opened at all; a directory, fifo or device is refused with EISDIR/EINVAL.
int open_existing(int dir_fd, const char* name, int& write_errno, struct stat& st) {
  write_errno = 0;
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dir_fd, name, O_RDWR | flags);
  if (fd < 0 && errno != ENOENT && errno != EISDIR) {
    int rw_errno = errno;
    fd = ::openat(dir_fd, name, O_RDONLY | flags);
    if (fd >= 0)
      write_errno = rw_errno;
    else
      errno = rw_errno;
  }
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Creates a new file beside `name` under a name no other file has; its name in `temp`.
int create_temp(int dir_fd, const std::string& name, mode_t mode, std::string& temp) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = name + ".";
    for (int i = 0; i < 6; ++i) temp += letters[random() % (sizeof letters - 1)];
    int fd =
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Puts the finished file `temp` in place as `name` unless something stands there already
// (EEXIST then); the temporary name is gone afterwards either way.
bool link_into_place(int dir_fd, const std::string& temp, const std::string& name) {
  int r = ::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0);
  if (r != 0 && errno != EEXIST) {
    // A file system without hard links: a rename that never replaces does the same.
    r = ::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    if (r == 0) return true;
  }
  const int e = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  errno = e;
  return r == 0;
}

bool pwrite_all(int fd, const unsigned char* buf, std::size_t len) {
  off_t at = 0;
  while (len > 0) {
    ssize_t n = ::pwrite(fd, buf, len, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

mode_t creation_mode() {
  mode_t m = ::umask(0);
  ::umask(m);
  return 0666 & ~m;
}

std::int64_t change_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// The lock on the saves of the file in `dir_fd`: the directory, opened anew (so that the lock
// is this descriptor's alone) and locked, waiting for it; -1 when no lock can be had.
int take_lock(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lock taken for one save_config when its place holds none; let go at the end.
class save_lock {
 public:
  explicit save_lock(const config_place& place)
      : fd_(place.lock_fd >= 0 ? -1 : take_lock(place.dir_fd)) {}
  ~save_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  save_lock(const save_lock&) = delete;
  save_lock& operator=(const save_lock&) = delete;

 private:
  int fd_;
};

}  // namespace

config_place::~config_place() {
  if (dir_fd >= 0) ::close(dir_fd);
  if (lock_fd >= 0) ::close(lock_fd);
}

bool locate_config(const char* path, config_place& place, std::string* err) {
  place = config_place();
  place.path = path;
  platform::resolved_path found;
  // A link to nowhere is not written through: it names no file to create.
  if (!platform::resolve_path(path, found) || (!found.exists && found.via_link)) {
    const int e = found.via_link ? ENOENT : errno;
    *err = reason(path, e);
    errno = e;
    return false;
  }
  int fd = ::openat(found.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that may be searched but not listed still holds the file.
  if (fd < 0 && errno == EACCES) {
    fd = found.dir_fd;
    found.dir_fd = -1;
  }
  if (fd < 0) {
    const int e = errno;
    *err = reason(path, e);
    errno = e;
    return false;
  }
  place.dir_fd = fd;
  place.name = found.name;
  place.write_refusal = found.refusal;
  return true;
}

bool lock_config(config_place& place) {
  if (place.lock_fd < 0) place.lock_fd = take_lock(place.dir_fd);
  return place.lock_fd >= 0;
}

bool load_config(config_record& config, const load_hooks& hooks, const char* path, load_info* info,
                 std::string* err, config_place* where, bool keep_locked) {
  load_info found;
  config_place place;
  if (!locate_config(path, place, err)) {
    // No directory to create it in: announced like any missing file, then the reason.
    if (errno == ENOENT) hooks.print(creating_message);
    return false;
  }
  if (where && keep_locked) lock_config(place);
  int write_errno = 0;
  struct stat st {};
  int fd = open_existing(place.dir_fd, place.name.c_str(), write_errno, st);
  if (fd < 0 && errno == ENOENT && !place.write_refusal.empty()) {
    *err = std::string(path) + ": " + place.write_refusal;
    return false;
  }
  if (fd < 0 && errno == ENOENT) {
    hooks.print(creating_message);
    config = config_record{};
    std::string temp;
    int wfd = create_temp(place.dir_fd, place.name, 0666, temp);
    if (wfd < 0) {
      *err = reason(path, errno);
      return false;
    }
    unsigned char zeros[record_size] = {};
    bool written = write_all(wfd, zeros, record_size) && ::fsync(wfd) == 0;
    int write_errno_now = errno;
    if (::close(wfd) != 0 && written) {
      written = false;
      write_errno_now = errno;
    }
    if (!written) {
      ::unlinkat(place.dir_fd, temp.c_str(), 0);
      *err = reason(path, write_errno_now);
      return false;
    }
    if (link_into_place(place.dir_fd, temp, place.name)) {
      found.created = true;
    } else if (errno != EEXIST) {
      // EEXIST: a file that appeared meanwhile is kept and read.
      *err = reason(path, errno);
      return false;
    }
    hooks.sleep(2);
    fd = open_existing(place.dir_fd, place.name.c_str(), write_errno, st);
  }
  if (fd < 0) {
    *err = reason(path, errno);
    return false;
  }
  unsigned char buf[record_size] = {};
  bool read_ok = read_record(fd, buf, path, err);
  ::close(fd);
  if (!read_ok) return false;
  config = record_from_bytes(buf);
  found.read_only = write_errno != 0;
  if (info) *info = found;
  if (where) {
    place.loaded = true;
    place.dev = st.st_dev;
    place.ino = st.st_ino;
    place.write_errno = write_errno;
    place.change_ns = change_ns(st);
    *where = std::move(place);
  }
  return true;
}

bool read_config(config_record& config, const char* path, std::string* err) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (fd < 0) {
    *err = reason(path, errno);
    return false;
  }
  unsigned char buf[record_size] = {};
  bool read_ok = read_record(fd, buf, path, err);
  ::close(fd);
  if (read_ok) config = record_from_bytes(buf);
  return read_ok;
}

namespace {

// The record written into the loaded file itself: for a file whose directory the user may not
// change, or one with several names.
bool write_in_place(const unsigned char* buf, const config_place& place, std::string* err,
                    const std::string& changed) {
  int fd = ::openat(place.dir_fd, place.name.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *err = errno == ELOOP ? changed : reason(place.path.c_str(), errno);
    return false;
  }
  // Checked on the open file, so nothing put in its place meanwhile is written.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != place.dev || st.st_ino != place.ino ||
      (place.change_ns != 0 && change_ns(st) != place.change_ns)) {
    ::close(fd);
    *err = changed;
    return false;
  }
  bool ok =
      pwrite_all(fd, buf, record_size) && ::ftruncate(fd, record_size) == 0 && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) *err = reason(place.path.c_str(), e);
  return ok;
}

// The directory refuses the new file or the rename, but the file itself may still be written.
bool directory_refuses(int e) { return e == EACCES || e == EPERM || e == EBUSY || e == EXDEV; }

}  // namespace

bool save_config(const config_record& config, const config_place& place, std::string* err) {
  const char* path = place.path.c_str();
  auto fail_with = [&](int e) {
    *err = reason(path, e);
    return false;
  };
  if (place.dir_fd < 0) return fail_with(EBADF);
  if (!place.write_refusal.empty()) {
    *err = place.path + ": " + place.write_refusal;
    return false;
  }
  const std::string changed = place.path + " changed since it was loaded";
  unsigned char buf[record_size];
  record_to_bytes(config, buf);
  // From the check to the replace, no other kovcfg saves.
  const save_lock locked(place);

  struct stat old {};
  const bool there = ::fstatat(place.dir_fd, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // A removed file's inode number may come back for whatever is made in its place: only a
  // regular file can be the one loaded, and its status change time must be the one loaded.
  if (place.loaded &&
      (!there || !S_ISREG(old.st_mode) || old.st_dev != place.dev || old.st_ino != place.ino ||
       (place.change_ns != 0 && change_ns(old) != place.change_ns))) {
    *err = changed;
    return false;
  }
  if (!place.loaded && there && !S_ISREG(old.st_mode))
    return fail_with(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
  if (place.loaded && place.write_errno != 0) {
    // A file the user may only read is not replaced behind its back.
    return fail_with(place.write_errno);
  }
  const bool replace = there;
  const mode_t mode = replace ? (old.st_mode & 07777) : creation_mode();

  // Every name of a file with several must see the new record.
  if (replace && old.st_nlink > 1) return write_in_place(buf, place, err, changed);

  std::string temp;
  int fd = create_temp(place.dir_fd, place.name, 0600, temp);
  if (fd < 0) {
    if (replace && directory_refuses(errno)) return write_in_place(buf, place, err, changed);
    return fail_with(errno);
  }
  auto fail = [&](int e) {
    ::close(fd);
    ::unlinkat(place.dir_fd, temp.c_str(), 0);
    return fail_with(e);
  };
  // The new file keeps the old one's owner where we may give it (root saving a user's file);
  // otherwise it is ours. Before fchmod, which chown could clear bits of.
  if (replace) {
    int best_effort = ::fchown(fd, old.st_uid, old.st_gid);
    (void)best_effort;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, buf, record_size)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(place.dir_fd, temp.c_str(), 0);
    return fail_with(e);
  }
  if (!replace) {
    // Nothing stood there: a file that appeared meanwhile is not ours to replace.
    if (!link_into_place(place.dir_fd, temp, place.name)) {
      if (errno == EEXIST) {
        *err = changed;
        return false;
      }
      return fail_with(errno);
    }
  } else if (::renameat(place.dir_fd, temp.c_str(), place.dir_fd, place.name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(place.dir_fd, temp.c_str(), 0);
    if (directory_refuses(e)) return write_in_place(buf, place, err, changed);
    return fail_with(e);
  }
  // The rename itself must reach the disk before the save is reported as done.
  ::fsync(place.dir_fd);
  return true;
}

bool save_config(const config_record& config, const char* path, std::string* err) {
  config_place place;
  if (!locate_config(path, place, err)) return false;
  struct stat st {};
  if (::fstatat(place.dir_fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    place.loaded = true;
    place.dev = st.st_dev;
    place.ino = st.st_ino;
  }
  return save_config(config, place, err);
}
