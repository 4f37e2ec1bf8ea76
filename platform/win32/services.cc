// The DOS services on the Windows console: the console input handle as the keyboard, the
// console (or the redirected standard output) as the screen, FindFirstFileW for the search and
// CreateProcessW for launches, every name passed as UTF-16. Here: the console handler that ends
// kov, the screen and the way out.
#include "platform/win32/services.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log_file.h"
#include "platform/program_text.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

void (*ending_note)(int) = nullptr;

// Where a second event's thread stays while the first ends kov, until ExitProcess takes it.
void wait_for_the_end() {
  for (;;) Sleep(INFINITE);
}

// The console as the screen, and whether its cursor stands after text of a line kov began: the
// shell's prompt then starts on a line of its own however kov ends.
HANDLE console_out = INVALID_HANDLE_VALUE;
std::atomic<bool> line_open{false};

void end_open_line() {
  DWORD written = 0;
  if (line_open.exchange(false)) WriteConsoleW(console_out, L"\n", 1, &written, nullptr);
}

// Ctrl+C, Ctrl+Break and closing the console end kov and, through the job, the command it runs.
BOOL WINAPI on_console_event(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
      sig = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
      sig = SIGBREAK;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  // A second event while the first is ending kov: one end, one line for it.
  if (handling.exchange(true)) wait_for_the_end();
  // A runner stuck in a write (a console held by a selection, a full pipe) holds the end up
  // for two seconds at most; the checks in run() and now() still keep it from starting a
  // command or logging more. A runner that is not stuck gives the lock up at its next wait.
  for (int i = 0; i < 200 && !TryAcquireSRWLockExclusive(&runner_lock); ++i) Sleep(10);
  ending = true;
  if (ending_note != nullptr) ending_note(sig);
  if (job != nullptr) TerminateJobObject(job, STATUS_CONTROL_C_EXIT);
  end_open_line();
  restore_console();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

[[noreturn]] void runner_ends() {
  ReleaseSRWLockExclusive(&runner_lock);
  for (;;) Sleep(INFINITE);
}

void restore_console() {
  if (console_in_changed) SetConsoleMode(console_in, console_in_mode);
}

win32_dos::win32_dos() {
  AcquireSRWLockExclusive(&runner_lock);
  console_in = GetStdHandle(STD_INPUT_HANDLE);
  keys_ = GetConsoleMode(console_in, &console_in_mode) != 0;
  if (keys_) keys_mode();
  out_ = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  screen_is_console_ = GetConsoleMode(out_, &mode) != 0;
  if (screen_is_console_) console_out = out_;
  job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

win32_dos::~win32_dos() {
  output_.flush();
  restore_console();
}

// The time of a line of the log: none is written once the handler is ending kov, which then
// has the last line.
wall_time win32_dos::now() {
  if (ending) runner_ends();
  return log_clock();
}

void win32_dos::note_ending_signals(void (*note)(int)) { ending_note = note; }

void win32_dos::clrscr() {
  if (!screen_is_console_) return;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(out_, &info)) return;
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  DWORD written = 0;
  FillConsoleOutputCharacterW(out_, L' ', cells, {0, 0}, &written);
  FillConsoleOutputAttribute(out_, info.wAttributes, cells, {0, 0}, &written);
  SetConsoleCursorPosition(out_, {0, 0});
}

void win32_dos::print(std::string_view text) {
  if (screen_is_console_) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    if (!wide.empty() &&
        !WriteConsoleW(out_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr))
      output_.note(std::strerror(errno_of(GetLastError())));
    if (!wide.empty()) line_open = wide.back() != L'\n';
    return;
  }
  // Written by write_text rather than the C runtime, which says a closed pipe is EINVAL.
  if (!write_text(stdout, text)) output_.note(std::strerror(errno));
}

[[noreturn]] void win32_dos::exit(int status) {
  end_open_line();
  output_.flush();
  restore_console();
  std::exit(status);
}

}  // namespace platform::win32

namespace platform {

dos_services& host_services() {
  static win32::win32_dos services;
  return services;
}

}  // namespace platform
