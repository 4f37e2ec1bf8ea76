// The DOS services on the Windows console, one class whose parts live one concern to a file:
// services.cc (the console handler, the screen, the way out), keyboard.cc, search.cc,
// process.cc (the launch and the working folder), files.cc (a file's stamp) and wait.cc. The
// state the console handler shares with the runner's thread is declared here once.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/win32/host.h"
#include "platform/win32/watch.h"

namespace platform::win32 {

// The console's state, given back on every way out.
inline HANDLE console_in = INVALID_HANDLE_VALUE;
inline DWORD console_in_mode = 0;
inline bool console_in_changed = false;
inline HANDLE job = nullptr;
// Set by the console handler as it begins, and once it holds the runner's lock (or has waited
// for it in vain) and so is ending kov: what the runner logged until then, it did.
inline std::atomic<bool> handling{false};
inline std::atomic<bool> ending{false};
// The console handler runs on a thread of its own while the runner goes on. The runner's thread
// holds this lock except while it waits (for a command, a key or the time), so the handler,
// taking it, finds the runner between two steps: what the runner was doing (a line of the log,
// the end of a command) comes before the end line, and nothing comes after it, as the runner
// never gets the lock back.
inline SRWLOCK runner_lock = SRWLOCK_INIT;

// Opens the runner's lock for the length of a wait.
struct runner_waits {
  runner_waits() { ReleaseSRWLockExclusive(&runner_lock); }
  ~runner_waits() { AcquireSRWLockExclusive(&runner_lock); }
  runner_waits(const runner_waits&) = delete;
  runner_waits& operator=(const runner_waits&) = delete;
};

// Where the runner's thread stays once the handler is ending kov: the lock given up, so the
// handler goes on at once.
[[noreturn]] void runner_ends();

void restore_console();

class win32_dos final : public dos_services {
 public:
  win32_dos();
  ~win32_dos() override;

  int bioskey(int cmd) override;

  // An exact wait, which ESC waiting ends at once (the runner then ends).
  void sleep(unsigned short seconds) override;

  // The wait at the end of a poll, as the folder watch's state plans it (watch_state.h).
  void pause(unsigned short seconds) override;

  int findfirst(const char* pattern, ffblk& blk, int) override;
  int findnext(ffblk& blk) override;
  int next_match(ffblk& blk, bool* whole);
  // The watch here keeps no names: it reads the directory on every pass it cannot skip.
  std::string take_full_reads_reason() override { return {}; }
  claim_answer claim(const ffblk& found) override;

  launch_end launch(const launch_plan& plan) override;
  std::string interpreter() override;

  file_stamp stat_file(const std::string& path) override;
  wall_time now() override;
  bool chdir(const std::string& dir, std::string* err) override;

  std::string output_problem() override { return output_.problem(); }
  void note_ending_signals(void (*note)(int)) override;

  void clrscr() override;
  void print(std::string_view text) override;
  [[noreturn]] void exit(int status) override;

 private:
  static void keys_mode();
  static int decode(const INPUT_RECORD& rec);
  launch_end run(const wchar_t* program, std::wstring command);
  int searched(int result, bool whole);
  enum class woke { timeout, changes, key, esc, failed };
  // Waits at most `ms` for a key and for `changes` (nullptr: none); ESC waiting ends it at once.
  woke wait(DWORD ms, HANDLE changes);
  class console_pause;

  win32::folder_watch watch_{win32::watch_allowed_by_environment()};
  const unsigned ansi_code_page_ = win32::system_ansi_code_page();
  bool keys_ = false;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  bool screen_is_console_ = false;
  output_check output_;
};

}  // namespace platform::win32
