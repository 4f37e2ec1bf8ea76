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

template <std::size_t N>
void terminate_text(char (&field)[N]) {
  if (std::memchr(field, 0, N) == nullptr) field[N - 1] = '\0';
}

std::string reason(const char* path, int err) {
  return std::string(path) + ": " + std::strerror(err);
}

// Reads up to record_size bytes; a short file leaves the rest zero.
bool read_record(int fd, unsigned char* buf, std::string& error, const char* path) {
  std::size_t got = 0;
  while (got < record_size) {
    ssize_t n = ::read(fd, buf + got, record_size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = reason(path, errno);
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

void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out) {
  unsigned char* p = out.data();
  std::memcpy(p + 0, config.target_dir, 120);
  std::memcpy(p + 120, config.target, 120);
  std::memcpy(p + 240, config.dos1, 128);
  std::memcpy(p + 368, config.dos2, 128);
  std::memcpy(p + 496, config.dos3, 128);
  std::memcpy(p + 624, config.dos4, 128);
  std::memcpy(p + 752, config.enable, 128);
  put_i16(p + 880, config.detect_delay);
  put_i16(p + 882, config.enable_delay);
}

config_record record_from_bytes(std::span<const unsigned char> bytes) {
  unsigned char buf[record_size] = {};
  if (!bytes.empty())
    std::memcpy(buf, bytes.data(), bytes.size() < record_size ? bytes.size() : record_size);
  config_record config{};
  std::memcpy(config.target_dir, buf + 0, 120);
  std::memcpy(config.target, buf + 120, 120);
  std::memcpy(config.dos1, buf + 240, 128);
  std::memcpy(config.dos2, buf + 368, 128);
  std::memcpy(config.dos3, buf + 496, 128);
  std::memcpy(config.dos4, buf + 624, 128);
  std::memcpy(config.enable, buf + 752, 128);
  config.detect_delay = get_i16(buf + 880);
  config.enable_delay = get_i16(buf + 882);
  terminate_text(config.target_dir);
  terminate_text(config.target);
  terminate_text(config.dos1);
  terminate_text(config.dos2);
  terminate_text(config.dos3);
  terminate_text(config.dos4);
  terminate_text(config.enable);
  return config;
}

load_result load_config(config_record& config, const load_hooks& hooks, const char* path) {
  load_result result;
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
        result.error = reason(path, write_errno);
        return result;
      }
      result.created = true;
    } else if (errno != EEXIST) {
      result.error = reason(path, errno);
      return result;
    }
    hooks.sleep(2);
    fd = open_existing(path, read_only);
  }
  if (fd < 0) {
    result.error = reason(path, errno);
    return result;
  }
  unsigned char buf[record_size] = {};
  bool read_ok = read_record(fd, buf, result.error, path);
  ::close(fd);
  if (!read_ok) return result;
  config = record_from_bytes(buf);
  result.ok = true;
  result.read_only = read_only;
  return result;
}

std::string save_config(const config_record& config, const char* path) {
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
    if (!S_ISREG(old.st_mode)) return reason(path, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
    mode = old.st_mode & 07777;
  }

  std::string temp = target + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return reason(path, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return reason(path, err);
  };
  // The new file keeps the old one's owner where we may give it (root saving a user's file);
  // otherwise it is ours, as it already was. Before fchmod, which chown could clear bits of.
  if (existed) {
    int best_effort = ::fchown(fd, old.st_uid, old.st_gid);
    (void)best_effort;
  }
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (!write_all(fd, buf, record_size)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return reason(path, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return reason(path, err);
  }
  // The rename itself must reach the disk before the save is reported as done.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}
