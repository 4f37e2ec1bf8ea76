// The DOS services the runner is written against: keyboard polling, waiting, directory search,
// claiming a file found, starting programs, output and ending. Each host supplies one
// (host_services), and the tests put fakes in its place.
//
// They are most of what the runner sees of its host, not all: kov.cfg is loaded through
// config/config_io.h (over the host's file calls), the log writes through log_file.h, the
// service manager is told through service_notice.h, the record's texts meet the locale through
// charset.h, and paths, quoting for the interpreter and key codes are path.h,
// interpreter_quote.h and keys.h. Those calls reach the host directly, fakes or not.
#pragma once

#include <functional>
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
  // Name of the file just found, no directory: whole, however long (a Windows name of 255
  // UTF-16 units can take more than 255 bytes of UTF-8).
  std::string ff_name;
  unsigned char ff_attrib = 0;
  std::unique_ptr<find_state> ff_reserved;  // the pass in progress; reset when it ends
  // The directory the pass reads, as the pattern names it ("/" for the root, "." for none):
  // the file found is ff_dir joined with ff_name.
  std::string ff_dir;
  // Why the directory could not be opened (an errno value); 0 when it was read.
  int ff_error = 0;
  // Why it was not opened although it may be there, when the way to it is not to be trusted
  // (a link another user planted in a directory others may write to); empty otherwise.
  std::string ff_refusal;
};

// What claiming a file found came to.
enum class claim_status {
  claimed,    // this runner holds it: its sequence may run
  held,       // another runner holds it: passed over
  gone,       // nothing that can be a trigger stands under the name any more: passed over
  unclaimed,  // no claim can be had here: it runs as a lone runner runs it
  // This runner cannot use the lock file that stands there, which another runner may be using:
  // passed over, saying why.
  refused,
  unsafe_name,  // no program could be handed its name as the file it names: passed over, with why
};

// A claim this runner holds on the directory entry a name stood for when it was taken. Let go
// when it is destroyed; the POSIX commands started meanwhile inherit it.
class held_claim {
 public:
  virtual ~held_claim() = default;
  // Whether the name it was taken on still names the entry it holds: false once that entry was
  // moved away or removed, or another was put under the name.
  virtual bool still_named() = 0;
};

// The answer of dos_services::claim.
struct claim_answer {
  claim_status status = claim_status::gone;
  // unclaimed, refused: why no claim can be had; held: why it waits, if not for another
  // runner; unsafe_name: why not handed on
  std::string why;
  std::unique_ptr<held_claim> handle;  // claimed or unclaimed: the entry taken, until let go
  std::string caveat;  // what the directory's file system is known not to give the claims
};

// What tells whether a file is still being written: its size and times, and which file the
// name stands for (a rewrite under the old name, with its old time put back, is another file or
// has a new change time).
struct file_stamp {
  bool exists = false;
  long long size = 0;
  long long mtime_ns = 0;  // modification time, nanoseconds since the epoch
  long long ctime_ns = 0;  // change time (of the data or the attributes); 0 where the host has none
  unsigned long long device = 0, inode = 0;  // the file's identity: its volume and number there
  friend bool operator==(const file_stamp&, const file_stamp&) = default;
};

// What one command line comes to (kov's expansion makes it): nothing to start, a program
// started directly, or a line for the command interpreter.
struct launch_plan {
  enum kind_t { nothing, direct, interpreter };
  kind_t kind = nothing;  // nothing: a line of separators only, for the interpreter
  // direct: the program (looked up along PATH unless it holds a directory part), and its
  // argument list from its own name on, every entry passed as it stands.
  std::string program;
  std::vector<std::string> arguments;
  // interpreter: the one line it gets.
  std::string line;
};

// How a launch ended.
struct launch_end {
  bool started = false;
  int error = 0;  // not started: why (an errno value)
  bool signaled = false;
  int status = 0;  // the exit status, when it ended by itself
  int signal = 0;  // the signal that ended it
  friend bool operator==(const launch_end&, const launch_end&) = default;
};

// A moment of the wall clock.
struct wall_time {
  long long seconds = 0;  // since the epoch, UTC
  int nanoseconds = 0;
};

class dos_services {
 public:
  virtual ~dos_services() = default;

  // cmd 1: 0 when no key is waiting, else its code (scan code * 256 + character code), and the
  // key stays waiting. cmd 0: waits for a key, removes it and returns its code.
  virtual int bioskey(int cmd) = 0;

  // Waits `seconds` whole seconds without using the processor; 0 returns at once. ESC waiting
  // at the keyboard ends the wait early (the runner then ends); other keys typed meanwhile may
  // be taken and dropped, as the runner does nothing with them.
  virtual void sleep(unsigned short seconds) = 0;
  // The wait at the end of a poll, `seconds` at most: a host may end it early when the next
  // poll has something to see (a matching file arrived) or ESC is waiting. 0 polls on at once,
  // unless the host can tell that the next poll would find what the last one found: then it
  // waits for a change (a second at most where one could come unseen).
  virtual void pause(unsigned short seconds) = 0;

  // 0 with blk.ff_name set when a file matching the pattern's last part exists in the pattern's
  // directory, else -1. attrib 0: ordinary files only.
  virtual int findfirst(const char* pattern, ffblk& blk, int attrib) = 0;
  virtual int findnext(ffblk& blk) = 0;
  // Claims the file the search just found in `found` (found.ff_dir joined with found.ff_name),
  // for its sequence: held until the answer's handle is let go. A file held by another runner
  // or gone is to be passed over (the pass goes on with findnext).
  virtual claim_answer claim(const ffblk& found) = 0;
  // Why the directory searched is read in full on every poll from now on, where the host kept
  // its names between polls and gave that up since the last call (it says so once); empty
  // otherwise, and always on a host that keeps no names.
  virtual std::string take_full_reads_reason() = 0;

  // Starts what `plan` says and waits for its end: the program with its arguments, or the
  // command interpreter with the line. How it ended; a plan of nothing starts nothing (not
  // started, no error).
  virtual launch_end launch(const launch_plan& plan) = 0;
  // The command interpreter an interpreter plan is handed to, as named.
  virtual std::string interpreter() = 0;

  // The stamp of `path` (links followed); exists false when it is gone.
  virtual file_stamp stat_file(const std::string& path) = 0;
  // The wall clock now.
  virtual wall_time now() = 0;
  // Makes `dir` the current directory; false with the reason in `*err` when it cannot.
  virtual bool chdir(const std::string& dir, std::string* err) = 0;
  // The reason of the first failed write on the standard output, or "" while none failed.
  virtual std::string output_problem() = 0;
  // From now on, a signal that ends the program first calls `note` (which must be
  // async-signal-safe) with its number, then ends the program as it would have.
  virtual void note_ending_signals(void (*note)(int sig)) = 0;

  // Clears the screen when the output is a terminal.
  virtual void clrscr() = 0;
  // Writes to the standard output.
  virtual void print(std::string_view text) = 0;
  // Writes a fatal message to the standard error, after what was printed before it.
  virtual void print_error(std::string_view text);
  // Flushes the output, puts the terminal back and ends the program with `status`.
  [[noreturn]] virtual void exit(int status) = 0;
};

// Whether ESC is among the keys waiting, as every host's waits look: `next_key` gives the
// character code of the key first in line (-1: none waiting), `take_key` takes it. The keys
// before ESC are taken: the runner does nothing with them, and an ESC behind them must still
// end a wait.
bool esc_among_waiting_keys(const std::function<int()>& next_key,
                            const std::function<void()>& take_key);

// The runner's standard output on every host: a failed write (a full disk, a closed terminal)
// is said once on standard error; the runner goes on with its commands, and later output is
// tried again.
class output_check {
 public:
  // Writes out what is buffered, then checks.
  void flush();
  // Says a write that failed since the last check, if this is the first failure.
  void check();
  void note(const std::string& reason);
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;  // the first failed write's reason, said once
};

// The services of this host. Sets up the keyboard and output on first use.
dos_services& host_services();

}  // namespace platform
