// End-to-end harness: runs a real program in a real pseudo-terminal, feeds everything it writes
// into a libvterm screen, and lets a test type keys, wait for text, and read back the screen, the
// cursor, the colours, the raw output, the terminal modes and the exit status.
//
// Also: a plain child with its standard streams sent to files (for runs without a terminal), and
// a fresh temporary directory that removes itself.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

struct VTerm;
struct VTermScreen;

namespace kov_e2e {

using std::chrono::milliseconds;

// Generous by default: the runner waits seconds on purpose after its banner.
inline constexpr milliseconds default_deadline{15000};

// What to start and how.
struct session_setup {
  std::vector<std::string> argv;             // argv[0] is the program (PATH is searched)
  std::filesystem::path work_dir{};          // empty: the test's own working directory
  std::map<std::string, std::string> env{};  // added to (or replacing in) the inherited set
  std::vector<std::string> env_unset{};      // removed from the inherited set
  int rows = 25;
  int cols = 80;
};

// How a child ended.
struct exit_status {
  bool signaled = false;  // ended by a signal
  int code = -1;          // exit code when !signaled
  int signal = 0;         // the signal when signaled
};

struct rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const rgb&, const rgb&) = default;
};

// One screen cell as the terminal shows it.
struct cell_info {
  char32_t ch = U' ';           // first code point; a blank cell reads as a space
  std::optional<int> fg_index;  // palette index, when the colour was set by index
  std::optional<int> bg_index;
  bool fg_default = false;  // the terminal's default colour
  bool bg_default = false;
  rgb fg;  // always filled (palette resolved by libvterm)
  rgb bg;
  bool bold = false;
  bool reverse = false;
};

struct cursor_pos {
  int row = 0;
  int col = 0;
  friend bool operator==(const cursor_pos&, const cursor_pos&) = default;
};

class vterm_session {
 public:
  // Starts the program at once; throws std::runtime_error when the pty or the launch fails.
  explicit vterm_session(session_setup setup);
  ~vterm_session();
  vterm_session(const vterm_session&) = delete;
  vterm_session& operator=(const vterm_session&) = delete;

  // Keys: bytes as the terminal would send them.
  void send(std::string_view bytes);

  // Reads what the child has written so far, without waiting.
  void pump();

  // Pumps until `pred` holds or the deadline passes; returns whether it held.
  bool wait_until(const std::function<bool()>& pred, milliseconds deadline = default_deadline);
  // Pumps until `text` appears on one screen row.
  bool wait_for_text(std::string_view text, milliseconds deadline = default_deadline);
  // Pumps until the raw output contains `bytes` (from any offset).
  bool wait_for_output(std::string_view bytes, milliseconds deadline = default_deadline);

  int rows() const { return rows_; }
  int cols() const { return cols_; }
  void resize(int rows, int cols);

  // Row text in UTF-8, trailing blanks removed.
  std::string row_text(int row) const;
  // All rows joined by '\n'.
  std::string screen_text() const;
  // Row and column of the first row holding `text`, if any.
  std::optional<cursor_pos> find_text(std::string_view text) const;
  cell_info cell(int row, int col) const;
  cursor_pos cursor() const;
  bool cursor_visible() const { return cursor_visible_; }

  // Everything the child wrote, byte for byte.
  const std::string& raw_output() const { return raw_; }

  pid_t pid() const { return pid_; }
  void send_signal(int sig);
  // Pumps output while waiting; nullopt if the child still runs at the deadline.
  std::optional<exit_status> wait_exit(milliseconds deadline = default_deadline);
  bool exited() const { return status_.has_value(); }

  // The terminal's modes as the child's side sees them, read through the master.
  termios termios_now() const;
  // The modes the terminal had before the child started.
  const termios& termios_at_start() const { return start_modes_; }

  // Glue for libvterm's callbacks.
  void on_reply(const char* bytes, std::size_t len);
  void on_cursor(int row, int col, int visible);

 private:
  bool read_master();
  void release();
  void reap(bool block);

  session_setup setup_;
  int rows_;
  int cols_;
  int master_ = -1;
  pid_t pid_ = -1;
  bool master_eof_ = false;
  std::optional<exit_status> status_;
  termios start_modes_{};
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::string raw_;
  bool cursor_visible_ = true;
};

// A child with no terminal: stdin, stdout and stderr come from / go to the named files
// (empty: /dev/null; stderr may name the same file as stdout to share it).
struct plain_setup {
  session_setup launch;
  std::filesystem::path stdin_path;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

class plain_process {
 public:
  explicit plain_process(plain_setup setup);
  ~plain_process();
  plain_process(const plain_process&) = delete;
  plain_process& operator=(const plain_process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int sig);
  std::optional<exit_status> wait_exit(milliseconds deadline = default_deadline);

 private:
  pid_t pid_ = -1;
  std::optional<exit_status> status_;
};

// A fresh directory under /tmp, removed with everything in it at the end; and reading a whole
// file (empty if it cannot be read). Shared with the unit tests.
using test_support::read_file;
using test_support::temp_dir;

// Polls `pred` (every few milliseconds) until it holds or the deadline passes.
bool eventually(const std::function<bool()>& pred, milliseconds deadline = default_deadline);

// A process in process group `pgid` whose command name (as in /proc/PID/comm) is `comm`, if one
// exists now: lets a test wait until a launched program has really started.
std::optional<pid_t> find_process(pid_t pgid, std::string_view comm);

}  // namespace kov_e2e
