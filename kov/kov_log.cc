#include "kov/kov_log.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/log_file.h"
#include "platform/program_text.h"

namespace {

// The log the signal handler writes to, whether it is the journal, and the journal's socket.
volatile sig_atomic_t signal_log_fd = -1;
volatile sig_atomic_t signal_log_journal = 0;
volatile sig_atomic_t signal_journal_socket = -1;

constexpr const char* journal_identifier = "kov";

// One field of a journal entry: NAME=value and a line feed; a value that holds a line feed as
// the name, a line feed, the value's length (64-bit, little-endian), the value, a line feed.
void add_field(std::string& entry, std::string_view name, std::string_view value) {
  entry += name;
  if (value.find('\n') == std::string_view::npos) {
    entry += '=';
  } else {
    entry += '\n';
    for (int i = 0; i < 8; ++i)
      entry += static_cast<char>((static_cast<std::uint64_t>(value.size()) >> (8 * i)) & 0xff);
  }
  entry += value;
  entry += '\n';
}

// Fills `width` places from the right and moves `out` past them: 7 in width 2 gives 07. The value
// must not be negative, and digits beyond the width are dropped.
void put_digits(char*& out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

// "end: signal NAME" (or the number) into `out`; the number of bytes written (at most 32).
std::size_t format_signal_end(int sig, char* out) {
  char* at = out;
  for (const char* p = "end: signal "; *p; ++p) *at++ = *p;
  if (const char* name = platform::ending_signal_name(sig)) {
    while (*name) *at++ = *name++;
  } else {
    put_digits(at, sig, sig >= 10 ? 2 : 1);
  }
  return static_cast<std::size_t>(at - out);
}

}  // namespace

kov_log::~kov_log() {
  if (signal_log_fd == fd_) signal_log_fd = -1;
  if (journal_socket_ >= 0) {
    if (signal_journal_socket == journal_socket_) signal_journal_socket = -1;
    platform::log_close(journal_socket_);
  }
  if (owned_) platform::log_close(fd_);
}

bool kov_log::open(const std::string& path, std::string* err) {
  if (path == "-") {
    fd_ = platform::log_stderr;
    owned_ = false;
    path_ = "standard error";
    journal_ = platform::log_is_journal(fd_);
    signal_log_fd = fd_;
    signal_log_journal = journal_;
    use_journal_socket();
    return true;
  }
  std::string why;
  int fd = platform::log_open(path.c_str(), &why);
  if (fd < 0) {
    *err = path + ": " + why;
    return false;
  }
  fd_ = fd;
  owned_ = true;
  path_ = path;
  // /dev/stderr of a service is its journal stream, as "-" is.
  journal_ = platform::log_is_journal(fd_);
  signal_log_fd = fd_;
  signal_log_journal = journal_;
  use_journal_socket();
  return true;
}

void kov_log::use_journal_socket() {
  if (!journal_ || journal_socket_ >= 0) return;
  journal_socket_ = platform::journal_open();
  signal_journal_socket = journal_socket_;
}

bool kov_log::send_to_journal(std::string_view event, log_priority priority,
                              std::string_view file) {
  if (journal_socket_ < 0) return false;
  std::string entry;
  add_field(entry, "PRIORITY", std::to_string(static_cast<int>(priority)));
  add_field(entry, "SYSLOG_IDENTIFIER", journal_identifier);
  add_field(entry, "MESSAGE", event);
  if (!file.empty()) add_field(entry, "KOV_FILE", file);
  const long n = platform::journal_send(journal_socket_, entry.data(), entry.size());
  if (n == static_cast<long>(entry.size())) return true;
  if (n < 0 && errno != EAGAIN && errno != ENOBUFS) {
    // No journal listens there: the stream from now on.
    if (signal_journal_socket == journal_socket_) signal_journal_socket = -1;
    platform::log_close(journal_socket_);
    journal_socket_ = -1;
  }
  return false;
}

void kov_log::reopen_if_moved() {
  if (!owned_ || (!reader_gone_ && platform::log_names_file(path_.c_str(), fd_))) return;
  // Moved or removed (a rotation), or a FIFO whose reader left: the file the path names now,
  // or a new one, takes the lines from here on.
  std::string why;
  const int fd = platform::log_open(path_.c_str(), &why);
  if (fd < 0) {
    if (!reopen_failed_) say("cannot open the log " + path_ + " again: " + why);
    reopen_failed_ = true;
    return;
  }
  if (signal_log_fd == fd_) signal_log_fd = fd;
  platform::log_close(fd_);
  fd_ = fd;
  failed_ = reopen_failed_ = reader_gone_ = line_cut_ = false;
}

void kov_log::say(const std::string& problem) {
  std::string message = "kov: " + problem + "\n";
  std::fflush(stdout);
  (void)platform::log_write(platform::log_stderr, message.data(), message.size());
}

void kov_log::write(const platform::wall_time& when, std::string_view event, log_priority priority,
                    std::string_view file) {
  if (fd_ < 0) return;
  if (send_to_journal(event, priority, file)) return;
  reopen_if_moved();
  std::string line;
  if (journal_) {
    line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  } else {
    line = iso8601(when);
    line += ' ';
  }
  line += event;
  line += '\n';
  // A line cut short stands in the log: this one starts on a line of its own.
  if (line_cut_) line.insert(0, 1, '\n');
  const long n = platform::log_write(fd_, line.data(), line.size());
  if (n < 0 && errno == EPIPE) reader_gone_ = true;
  if (n == static_cast<long>(line.size())) line_cut_ = false;
  // A short write (a full disk) is taken back where it can be: whole lines or none.
  if (n > 0 && n < static_cast<long>(line.size()) &&
      !platform::log_take_back(fd_, static_cast<std::size_t>(n)))
    line_cut_ = true;
  if (n == static_cast<long>(line.size()) || failed_) return;
  failed_ = true;
  say("cannot write the log " + path_ + ": " + (n < 0 ? std::strerror(errno) : "short write"));
}

std::size_t format_iso8601(const platform::wall_time& when, char* out) {
  // The civil date of a day count (days since 1970-01-01), in the proleptic Gregorian calendar.
  long long days = when.seconds / 86400;
  long long rest = when.seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 s becomes day -1,
  // second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Years run from 1 March, which puts the leap day last, in eras of 400 years or 146097 days. Day
  // 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10: day 1, month 1, year 369 +
  // 1600 + 1 = 1970.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char* at = out;
  put_digits(at, year, 4);
  *at++ = '-';
  put_digits(at, month, 2);
  *at++ = '-';
  put_digits(at, day, 2);
  *at++ = 'T';
  put_digits(at, rest / 3600, 2);
  *at++ = ':';
  put_digits(at, rest / 60 % 60, 2);
  *at++ = ':';
  put_digits(at, rest % 60, 2);
  *at++ = '.';
  put_digits(at, when.nanoseconds / 1000000, 3);
  *at++ = 'Z';
  return static_cast<std::size_t>(at - out);
}

std::string iso8601(const platform::wall_time& when) {
  char text[iso8601_size];
  return std::string(text, format_iso8601(when, text));
}

std::string signal_end_text(int sig) {
  char text[32];
  return std::string(text, format_signal_end(sig, text));
}

void kov_log::note_ending_signal(int sig) {
  int fd = static_cast<int>(signal_log_fd);
  if (fd < 0) return;
  int saved_errno = errno;
  if (const int socket = static_cast<int>(signal_journal_socket); socket >= 0) {
    char entry[96];
    std::size_t n = 0;
    for (const char* p = "PRIORITY=6\nSYSLOG_IDENTIFIER=kov\nMESSAGE="; *p; ++p) entry[n++] = *p;
    n += format_signal_end(sig, entry + n);
    entry[n++] = '\n';
    if (platform::journal_send(socket, entry, n) == static_cast<long>(n)) {
      errno = saved_errno;
      return;
    }
  }
  char line[iso8601_size + 1 + 32 + 1];
  std::size_t n = 0;
  if (signal_log_journal) {
    for (const char* p = "<6>"; *p; ++p) line[n++] = *p;
  } else {
    n = format_iso8601(platform::log_clock(), line);
    line[n++] = ' ';
  }
  n += format_signal_end(sig, line + n);
  line[n++] = '\n';
  (void)platform::log_write(fd, line, n);
  errno = saved_errno;
}

std::string log_quote(std::string_view value) {
  return "\"" + platform::escape_controls(value, "\"\\") + "\"";
}
