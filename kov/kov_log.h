// The event log of `kov --log FILE`: one line per event, each starting with its time, for a
// service manager's journal or a log file that several runners may share.
#pragma once

#include <string>
#include <string_view>

#include "platform/dos.h"

// How much an event matters, as syslog counts it: the journal reads "<3>" and the like before a
// line, so `journalctl -p err` shows the failures.
enum class log_priority { error = 3, notice = 5, info = 6 };

class kov_log {
 public:
  kov_log() = default;
  ~kov_log();
  kov_log(const kov_log&) = delete;
  kov_log& operator=(const kov_log&) = delete;

  // Opens `path` for appending (created when missing); "-" is the standard error. False with
  // "<path>: <reason>" in `*err`.
  bool open(const std::string& path, std::string* err);
  bool is_open() const { return fd_ >= 0; }
  // The open log's descriptor, -1 when there is none.
  int fd() const { return fd_; }

  // Writes the end line of a signal that ends the program, from its handler: async-signal-safe,
  // to the log opened last.
  static void note_ending_signal(int sig);

  // Writes "<time> <event>\n" with one write, so lines of runners sharing a file never mix;
  // on a full disk a line cut short is taken back, or, where it stays, the next line starts on
  // a line of its own;
  // into the journal "<N><event>\n" instead, since the journal keeps its own time.
  // A log that cannot be written is said once on the standard error, and the runner goes on.
  // A log file moved or removed since the last line (rotated) is opened again at its path
  // first, so the line goes to the file that now stands there.
  // Into the journal, when the standard error it writes to is the journal's stream, each line
  // goes to the journal's own socket instead, as an entry with fields (PRIORITY, MESSAGE, and
  // KOV_FILE for `file`, the file it is about, when given): there a command's output without a
  // line end cannot run into it. Where that socket takes nothing, the stream has the line.
  void write(const platform::wall_time& when, std::string_view event,
             log_priority priority = log_priority::info, std::string_view file = {});

 private:
  void reopen_if_moved();
  // Opens the journal's own socket when the log is the journal.
  void use_journal_socket();
  // The event as a journal entry to that socket; false when it is not there to take it.
  bool send_to_journal(std::string_view event, log_priority priority, std::string_view file);
  // "kov: <problem>" on the standard error.
  static void say(const std::string& problem);

  int fd_ = -1;
  bool owned_ = false;
  bool failed_ = false;
  bool reopen_failed_ = false;
  bool reader_gone_ = false;  // a FIFO's reader left: a new one may be there next time
  bool journal_ = false;
  bool line_cut_ = false;    // the last line written stands cut short in the log
  int journal_socket_ = -1;  // the journal's own socket, when the log is the journal
  std::string path_;
};

// The time as ISO 8601 in UTC with milliseconds: 2027-01-01T00:00:00.000Z.
std::string iso8601(const platform::wall_time& when);
// The same into `out` (at least iso8601_size bytes, no terminator), without the library's time
// functions so that a signal handler may use it; the number of bytes written.
inline constexpr std::size_t iso8601_size = 24;
std::size_t format_iso8601(const platform::wall_time& when, char* out);
// The end line of a signal, as note_ending_signal writes it: "end: signal SIGTERM".
std::string signal_end_text(int sig);

// A value as it stands in a log line: in double quotes, with \", \\ and every control (C0, DEL
// and C1) escaped (\n, \t, \xNN), so that one event always stays one line and sends no
// control to a terminal that shows it.
std::string log_quote(std::string_view value);
