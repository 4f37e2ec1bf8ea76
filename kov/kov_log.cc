#include "kov/kov_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

kov_log::~kov_log() {
  if (owned_) ::close(fd_);
}

bool kov_log::open(const std::string& path, std::string* err) {
  if (path == "-") {
    fd_ = STDERR_FILENO;
    owned_ = false;
    path_ = "standard error";
    return true;
  }
  // O_APPEND: each line lands whole at the end, also when several runners write one file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    *err = path + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  owned_ = true;
  path_ = path;
  return true;
}

void kov_log::write(const platform::wall_time& when, std::string_view event) {
  if (fd_ < 0) return;
  std::string line = iso8601(when);
  line += ' ';
  line += event;
  line += '\n';
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size()) || failed_) return;
  failed_ = true;
  std::string reason = n < 0 ? std::strerror(errno) : "short write";
  std::string message = "kov: cannot write the log " + path_ + ": " + reason + "\n";
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, message.data(), message.size());
}

std::string iso8601(const platform::wall_time& when) {
  std::time_t seconds = static_cast<std::time_t>(when.seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                when.nanoseconds / 1000000);
  return text;
}

std::string log_quote(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
