#include "config/config_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* creating_message = " KORVALENTH Configuration file not found, creating one....\n";

void put_i16(unsigned char* at, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  at[0] = static_cast<unsigned char>(u & 0xff);
  at[1] = static_cast<unsigned char>(u >> 8);
}

std::int16_t get_i16(const unsigned char* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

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

// Opens an existing kov.cfg: for update if allowed, else for reading. -1 with errno set when
// it cannot be opened at all; a directory, fifo or device is refused with EISDIR/EINVAL.
int open_existing(const char* path, bool& read_only) {
  read_only = false;
  int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno != ENOENT && errno != EISDIR) {
    int rw_errno = errno;
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0)
      read_only = true;
    else
      errno = rw_errno;
  }
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

const record_field* find_record_field(std::string_view name) {
  for (const record_field& f : record_fields)
    if (name == f.name) return &f;
  return nullptr;
}

void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out) {
  for (const record_field& f : record_fields) {
    unsigned char* at = out.data() + f.offset;
    if (f.text)
      std::memcpy(at, f.text_of(config).data(), f.size);
    else
      put_i16(at, config.*f.number);
  }
}

config_record record_from_bytes(std::span<const unsigned char> bytes) {
  unsigned char buf[record_size] = {};
  if (!bytes.empty())
    std::memcpy(buf, bytes.data(), bytes.size() < record_size ? bytes.size() : record_size);
  config_record config{};
  for (const record_field& f : record_fields) {
    const unsigned char* at = buf + f.offset;
    if (f.text) {
      std::span<char> text = f.text(config);
      std::memcpy(text.data(), at, f.size);
      if (std::memchr(text.data(), 0, text.size()) == nullptr) text.back() = '\0';
    } else {
      config.*f.number = get_i16(at);
    }
  }
  return config;
}

bool load_config(config_record& config, const load_hooks& hooks, const char* path,
                 load_info* info, std::string* err) {
  load_info found;
  bool read_only = false;
  int fd = open_existing(path, read_only);
  if (fd < 0 && errno == ENOENT) {
    hooks.print(creating_message);
    config = config_record{};
    // O_EXCL: a file that appeared since the first open is kept, never truncated.
    int wfd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (wfd >= 0) {
      unsigned char zeros[record_size] = {};
      bool written = write_all(wfd, zeros, record_size);
      int write_errno = errno;
      if (::close(wfd) != 0 && written) {
        written = false;
        write_errno = errno;
      }
      if (!written) {
        // O_EXCL made this file ours: a short one left behind would read as a record next time.
        ::unlink(path);
        *err = reason(path, write_errno);
        return false;
      }
      found.created = true;
    } else if (errno != EEXIST) {
      *err = reason(path, errno);
      return false;
    }
    hooks.sleep(2);
    fd = open_existing(path, read_only);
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
  found.read_only = read_only;
  if (info) *info = found;
  return true;
}

bool save_config(const config_record& config, const char* path, std::string* err) {
  auto fail_with = [&](int e) {
    *err = reason(path, e);
    return false;
  };
  unsigned char buf[record_size];
  record_to_bytes(config, buf);

  // A kov.cfg that is a symbolic link stays one: the file it names is what gets replaced.
  std::string target(path);
  struct stat link {};
  if (::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(path, nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  std::string dir = ".";
  if (auto slash = target.rfind('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : target.substr(0, slash);

  struct stat old {};
  mode_t mode = 0666 & ~[] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed) {
    if (!S_ISREG(old.st_mode)) return fail_with(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
    mode = old.st_mode & 07777;
  }

  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail_with(errno);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail_with(e);
  };
  // The new file keeps the old one's owner where we may give it (root saving a user's file);
  // otherwise it is ours. Before fchmod, which chown could clear bits of.
  if (existed) {
    int best_effort = ::fchown(fd, old.st_uid, old.st_gid);
    (void)best_effort;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, buf, record_size)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail_with(e);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail_with(e);
  }
  // The rename itself must reach the disk before the save is reported as done.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}
