// The DOS services the runner is written against: keyboard polling, waiting, directory search,
// starting programs, output and ending. kov sees only this interface; the POSIX implementation
// lives beside it, and the tests put fakes in its place.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Search state of one pass, owned by the ffblk that started it.
struct find_state {
  virtual ~find_state() = default;
};

// The file-search record: findfirst fills it, findnext continues from it.
struct ffblk {
  char ff_name[256] = {};  // name of the file just found, no directory
  unsigned char ff_attrib = 0;
  std::unique_ptr<find_state> ff_reserved;  // the pass in progress; reset when it ends
};

class dos_services {
 public:
  virtual ~dos_services() = default;

  // cmd 1: 0 when no key is waiting, else its code (scan code * 256 + character code), and the
  // key stays waiting. cmd 0: waits for a key, removes it and returns its code.
  virtual int bioskey(int cmd) = 0;

  // Waits `seconds` whole seconds without using the processor; 0 returns at once.
  virtual void sleep(unsigned short seconds) = 0;

  // 0 with blk.ff_name set when a file matching the pattern's last part exists in the pattern's
  // directory, else -1. attrib 0: ordinary files only.
  virtual int findfirst(const char* pattern, ffblk& blk, int attrib) = 0;
  virtual int findnext(ffblk& blk) = 0;

  // Starts `name` (looked up along PATH unless it holds a '/') with the arguments of `list`
  // up to its first empty entry, and waits. The exit code, or -1 when it could not be started.
  virtual int spawnlp(const std::string& name, const std::vector<std::string>& list) = 0;

  // Hands `line` to the command interpreter and waits. 0 when the interpreter ran, whatever
  // the command reported; non-zero when it could not be started.
  virtual int system(const std::string& line) = 0;

  // Clears the screen when the output is a terminal.
  virtual void clrscr() = 0;
  // Writes to the standard output.
  virtual void print(std::string_view text) = 0;
  // Writes a fatal message to the standard error, after what was printed before it.
  virtual void print_error(std::string_view text);
  // Flushes the output, puts the terminal back and ends the program with `status`.
  [[noreturn]] virtual void exit(int status) = 0;

  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The services of this host. Sets up the keyboard and output on first use.
dos_services& host_services();

}  // namespace platform
