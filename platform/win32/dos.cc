// The DOS services on the Windows console: the console input handle as the keyboard, the
// console (or the redirected standard output) as the screen, FindFirstFileW for the search and
// CreateProcessW for launches, every name passed as UTF-16.
#include "platform/dos.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/log_file.h"
#include "platform/path.h"
#include "platform/program_text.h"
#include "platform/win32/claim.h"
#include "platform/win32/host.h"
#include "platform/win32/text.h"
#include "platform/win32/watch.h"

namespace platform {

namespace {

using win32::narrow;
using win32::widen;

using win32::errno_for_path;
using win32::errno_of;

// The longest working folder a program can be started in: MAX_PATH with its trailing backslash
// and the terminating null.
constexpr DWORD max_command_folder = MAX_PATH - 2;

long long nanoseconds_since_epoch(const FILETIME& ft) {
  const long long ticks =
      static_cast<long long>(static_cast<unsigned long long>(ft.dwHighDateTime) << 32 |
                             ft.dwLowDateTime) -
      116444736000000000LL;  // 100 ns steps from 1601-01-01 to 1970-01-01
  return ticks * 100;
}

bool ends_with_nocase(const std::wstring& s, const wchar_t* end) {
  const std::size_t n = std::wcslen(end);
  return s.size() >= n && _wcsicmp(s.c_str() + s.size() - n, end) == 0;
}

bool is_file(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The program file `name` names: as written when it holds a directory part, else the first
// along PATH (not the current directory: the watched files must not stand in for a program).
// Only .exe and .com files are started directly; a batch file would be handed to cmd.exe with
// its arguments parsed by cmd.exe's rules. ENOENT or ENOEXEC in `error` when there is none.
std::wstring find_program(const std::string& name, int* error) {
  const std::wstring wname = widen(name);
  auto candidate = [&](const std::wstring& base) -> std::wstring {
    if (ends_with_nocase(base, L".exe") || ends_with_nocase(base, L".com")) {
      if (is_file(base)) return base;
      return {};
    }
    for (const wchar_t* ext : {L".exe", L".com"})
      if (is_file(base + ext)) return base + ext;
    if (is_file(base)) *error = ENOEXEC;
    return {};
  };
  *error = ENOENT;
  if (name.empty()) return {};
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    std::wstring found = candidate(wname);
    if (!found.empty()) *error = 0;
    return found;
  }
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring found = candidate(dir + wname);
    if (!found.empty()) {
      *error = 0;
      return found;
    }
  }
  return {};
}

struct win32_find final : find_state {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string part;      // the name pattern
  bool pending = false;  // `data` holds an entry not yet looked at
  WIN32_FIND_DATAW data{};
  ~win32_find() override {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

// The console's state, given back on every way out.
HANDLE console_in = INVALID_HANDLE_VALUE;
DWORD console_in_mode = 0;
bool console_in_changed = false;
HANDLE job = nullptr;
void (*ending_note)(int) = nullptr;
// Set by the console handler as it begins, and once it holds the runner's lock (or has waited
// for it in vain) and so is ending kov: what the runner logged until then, it did.
std::atomic<bool> handling{false};
std::atomic<bool> ending{false};
// The console handler runs on a thread of its own while the runner goes on. The runner's thread
// holds this lock except while it waits (for a command, a key or the time), so the handler,
// taking it, finds the runner between two steps: what the runner was doing (a line of the log,
// the end of a command) comes before the end line, and nothing comes after it, as the runner
// never gets the lock back.
SRWLOCK runner_lock = SRWLOCK_INIT;

// Opens the runner's lock for the length of a wait.
struct runner_waits {
  runner_waits() { ReleaseSRWLockExclusive(&runner_lock); }
  ~runner_waits() { AcquireSRWLockExclusive(&runner_lock); }
  runner_waits(const runner_waits&) = delete;
  runner_waits& operator=(const runner_waits&) = delete;
};

// Where a second event's thread stays while the first ends kov, until ExitProcess takes it.
void wait_for_the_end() {
  for (;;) Sleep(INFINITE);
}

// Where the runner's thread stays once the handler is ending kov: the lock given up, so the
// handler goes on at once.
[[noreturn]] void runner_ends() {
  ReleaseSRWLockExclusive(&runner_lock);
  for (;;) Sleep(INFINITE);
}

// A command that Ctrl+C ended as Windows ends a program by default: the same Ctrl+C is on its
// way to kov's handler, which may not have begun yet. The runner waits for it (a second at
// most) before it goes on, so nothing of the sequence after the command is logged or started.
void await_the_handler_after(DWORD exit_code) {
  if (exit_code != static_cast<DWORD>(STATUS_CONTROL_C_EXIT)) return;
  for (int i = 0; i < 100 && !handling; ++i) {
    const runner_waits waits;
    Sleep(10);
  }
  if (handling) runner_ends();
}

// The console as the screen, and whether its cursor stands after text of a line kov began: the
// shell's prompt then starts on a line of its own however kov ends.
HANDLE console_out = INVALID_HANDLE_VALUE;
std::atomic<bool> line_open{false};

void end_open_line() {
  DWORD written = 0;
  if (line_open.exchange(false)) WriteConsoleW(console_out, L"\n", 1, &written, nullptr);
}

void restore_console() {
  if (console_in_changed) SetConsoleMode(console_in, console_in_mode);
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

class win32_dos final : public dos_services {
 public:
  win32_dos() {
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

  ~win32_dos() override {
    output_.flush();
    restore_console();
  }

  int bioskey(int cmd) override {
    if (!keys_) return 0;
    for (;;) {
      INPUT_RECORD rec;
      DWORD n = 0;
      if (cmd == 1) {
        if (!PeekConsoleInputW(console_in, &rec, 1, &n) || n == 0) return 0;
      }
      if (cmd == 1) {
        const int code = decode(rec);
        if (code >= 0) return code;
      }
      // Taken from the queue: the key read, or an event no program reads.
      BOOL read = FALSE;
      {
        const runner_waits waits;
        read = ReadConsoleInputW(console_in, &rec, 1, &n);
      }
      if (!read || n == 0) {
        keys_ = false;  // the console went away
        return 0;
      }
      if (cmd == 0) {
        const int code = decode(rec);
        if (code >= 0) return code;
      }
    }
  }

  // An exact wait, which ESC waiting ends at once (the runner then ends).
  void sleep(unsigned short seconds) override { wait(seconds, false); }

  // The wait at the end of a poll, which a matching arrival in the watched folder also ends.
  void pause(unsigned short seconds) override { wait(seconds, true); }

  int findfirst(const char* pattern, ffblk& blk, int) override {
    blk.ff_reserved.reset();
    blk.ff_error = 0;
    pattern_parts parts = split_pattern(pattern);
    blk.ff_dir = parts.dir;
    auto state = std::make_unique<win32_find>();
    state->part = std::move(parts.name);
    if (watch_.unchanged(parts.dir, state->part)) return searched(-1, true);
    std::wstring query = widen(parts.dir);
    if (query.back() != L'\\' && query.back() != L'/') query += L'\\';
    query += L'*';
    state->handle = FindFirstFileExW(query.c_str(), FindExInfoBasic, &state->data,
                                     FindExSearchNameMatch, nullptr, 0);
    if (state->handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
        blk.ff_error = errno_of(error);
      return searched(-1, blk.ff_error == 0);
    }
    state->pending = true;
    blk.ff_reserved = std::move(state);
    return findnext(blk);
  }

  int findnext(ffblk& blk) override {
    bool whole = true;
    const int result = next_match(blk, &whole);
    return searched(result, whole);
  }

  int next_match(ffblk& blk, bool* whole) {
    auto* state = dynamic_cast<win32_find*>(blk.ff_reserved.get());
    if (state == nullptr) return -1;
    for (;;) {
      if (!state->pending && !FindNextFileW(state->handle, &state->data)) {
        *whole = GetLastError() == ERROR_NO_MORE_FILES;
        break;
      }
      state->pending = false;
      const std::string name = narrow(state->data.cFileName);
      if (!win32::search_keeps(state->data.dwFileAttributes, name, state->part)) continue;
      blk.ff_name = name;
      blk.ff_attrib = static_cast<unsigned char>(state->data.dwFileAttributes & 0xff);
      return 0;
    }
    blk.ff_reserved.reset();
    return -1;
  }

  // The watch here keeps no names: it reads the directory on every pass it cannot skip.
  std::string take_full_reads_reason() override { return {}; }

  claim_answer claim(const ffblk& found) override {
    // The name as the folder gave it, where the pass still holds it (its UTF-8 form may not
    // turn back into the same UTF-16).
    const auto* state = dynamic_cast<const win32_find*>(found.ff_reserved.get());
    const std::wstring name =
        state != nullptr ? std::wstring(state->data.cFileName) : widen(found.ff_name);
    // A name no program could be handed as the file it names is passed over, with why; it
    // cannot change without a notice, so it does not keep an idle folder from waiting.
    claim_answer answer;
    answer.why = win32::name_refusal(widen(found.ff_dir), name, ansi_code_page_);
    if (!answer.why.empty())
      answer.status = claim_status::unsafe_name;
    else
      answer = win32::claim_entry(widen(found.ff_dir), name);
    // What the watch makes of the pass: a file passed over is not one found. One held, or
    // refused for the lock file's sake, may be taken later without any change to the folder.
    if (answer.status == claim_status::claimed || answer.status == claim_status::unclaimed)
      pass_found_ = true;
    else
      watch_.not_taken(answer.status == claim_status::held ||
                       answer.status == claim_status::refused);
    return answer;
  }

  int spawnlp(const std::string& name, const std::vector<std::string>& list) override {
    output_.flush();
    int error = 0;
    const std::wstring program = find_program(name, &error);
    if (program.empty()) {
      last_ = {false, error, false, 0, 0};
      return -1;
    }
    std::vector<std::wstring> argv;
    for (const std::string& arg : list) {
      if (arg.empty()) break;
      argv.push_back(widen(arg));
    }
    if (argv.empty()) argv.push_back(widen(name));
    return run(program.c_str(), win32::command_line(argv)) ? last_.status : -1;
  }

  int system(const std::string& line) override {
    output_.flush();
    int error = 0;
    std::wstring program = find_program(interpreter(), &error);
    bool ran = false;
    if (!program.empty()) {
      // cmd.exe: no AutoRun commands (/d), ! plain (/v:off), and the line kept as it is
      // between the outer quotes (/s).
      const bool is_cmd =
          ends_with_nocase(program, L"\\cmd.exe") || _wcsicmp(program.c_str(), L"cmd.exe") == 0;
      std::wstring command = L"\"" + program + L"\"";
      command += is_cmd ? L" /d /v:off /s /c \"" + widen(line) + L"\"" : L" /c " + widen(line);
      ran = run(program.c_str(), command);
    } else {
      last_ = {false, error, false, 0, 0};
    }
    return ran ? 0 : 1;
  }

  launch_end last_launch() override { return last_; }

  // %COMSPEC% when set and not empty, else cmd.exe in the system directory.
  std::string interpreter() override {
    const wchar_t* env = _wgetenv(L"COMSPEC");
    if (env != nullptr && *env != L'\0') return narrow(env);
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    return narrow(std::wstring(dir, n) + L"\\cmd.exe");
  }

  file_stamp stat_file(const std::string& path) override {
    file_stamp stamp;
    const std::wstring wide = widen(path);
    // Opened for its attributes only, sharing everything: a writer, a rename or a delete by the
    // commands is never in the way.
    HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
      stamp.exists = true;
      stamp.size = static_cast<long long>(
          static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
      stamp.mtime_ns = nanoseconds_since_epoch(info.ftLastWriteTime);
      stamp.device = info.dwVolumeSerialNumber;
      stamp.inode = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
      // The change time, where the file system keeps one (NTFS does).
      FILE_BASIC_INFO basic;
      if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
          basic.ChangeTime.QuadPart != 0) {
        FILETIME changed;
        changed.dwLowDateTime = basic.ChangeTime.LowPart;
        changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.HighPart);
        stamp.ctime_ns = nanoseconds_since_epoch(changed);
      }
      CloseHandle(h);
      return stamp;
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // A file that cannot be opened at all is still there: size and time as the directory has them.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return stamp;
    stamp.exists = true;
    stamp.size = static_cast<long long>(static_cast<unsigned long long>(data.nFileSizeHigh) << 32 |
                                        data.nFileSizeLow);
    stamp.mtime_ns = nanoseconds_since_epoch(data.ftLastWriteTime);
    return stamp;
  }

  // The time of a line of the log: none is written once the handler is ending kov, which then
  // has the last line.
  wall_time now() override {
    if (ending) runner_ends();
    return log_clock();
  }

  bool chdir(const std::string& dir, std::string* err) override {
    if (!SetCurrentDirectoryW(widen(dir).c_str())) {
      *err = dir + ": " + std::strerror(errno_for_path(GetLastError(), dir));
      return false;
    }
    // Windows starts no program in a working folder past MAX_PATH, whatever paths it allows
    // otherwise: every command would fail, so kov refuses the folder now.
    if (GetCurrentDirectoryW(0, nullptr) > max_command_folder + 1) {
      *err = dir + ": " + std::strerror(ENAMETOOLONG) + " (Windows starts no command in a folder" +
             " of more than " + std::to_string(max_command_folder) + " characters)";
      return false;
    }
    return true;
  }

  std::string output_problem() override { return output_.problem(); }
  void note_ending_signals(void (*note)(int)) override { ending_note = note; }

  void clrscr() override {
    if (!screen_is_console_) return;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterW(out_, L' ', cells, {0, 0}, &written);
    FillConsoleOutputAttribute(out_, info.wAttributes, cells, {0, 0}, &written);
    SetConsoleCursorPosition(out_, {0, 0});
  }

  void print(std::string_view text) override {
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

  [[noreturn]] void exit(int status) override {
    end_open_line();
    output_.flush();
    restore_console();
    std::exit(status);
  }

 private:
  // Keys one at a time, no echo; Ctrl+C still reaches on_console_event.
  static void keys_mode() {
    DWORD mode = console_in_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    mode |= ENABLE_PROCESSED_INPUT;
    console_in_changed = SetConsoleMode(console_in, mode) != 0;
  }

  static int decode(const INPUT_RECORD& rec) {
    if (rec.EventType != KEY_EVENT) return -1;
    const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
    return win32::decode_key(k.bKeyDown != 0, k.wVirtualKeyCode, k.wVirtualScanCode,
                             k.uChar.UnicodeChar, k.dwControlKeyState);
  }

  // Starts the program in kov's job and waits for it, with the console as it was before kov.
  bool run(const wchar_t* program, std::wstring command) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (ending) runner_ends();
    restore_console();
    const BOOL started =
        CreateProcessW(program, command.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
    if (!started) {
      last_ = {false, errno_of(GetLastError()), false, 0, 0};
      if (keys_) keys_mode();
      return false;
    }
    if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    // The handler may have ended the job before the program joined it.
    if (ending) {
      TerminateProcess(pi.hProcess, STATUS_CONTROL_C_EXIT);
      runner_ends();
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    {
      const runner_waits waits;
      WaitForSingleObject(pi.hProcess, INFINITE);
    }
    if (ending) runner_ends();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    await_the_handler_after(code);
    if (keys_) keys_mode();
    last_ = {true, 0, false, static_cast<int>(code), 0};
    return true;
  }

  // What the pass has met, for the watch.
  int searched(int result, bool whole) {
    if (result == 0) {
      watch_.found();
    } else {
      watch_.pass_ended(whole);
      pass_found_nothing_ = !pass_found_;
      pass_found_ = false;
    }
    return result;
  }

  // Waits `seconds`; a pause also ends when a matching file arrives in the watched folder. A
  // pause of 0 after a pass the watch can tell would be answered the same again waits for a
  // change, ESC, or the folder's path naming another folder (looked at once a second); after
  // any other pass that found nothing (a missing folder, one that cannot be read, a network
  // folder, held files), a second at most: nothing there can change without a look.
  void wait(unsigned short seconds, bool pause) {
    const bool watched = pause && watch_.changes() != nullptr;
    const bool for_change = seconds == 0 && watched && watch_.idle();
    if (seconds == 0 && pause && !for_change && pass_found_nothing_) seconds = 1;
    if (seconds == 0 && !for_change) return;
    output_.flush();
    const ULONGLONG deadline = GetTickCount64() + 1000ULL * seconds;
    for (;;) {
      if (for_change ? !watch_.idle() : watched && watch_.take_arrival()) return;
      const ULONGLONG now = GetTickCount64();
      if (!for_change && now >= deadline) return;
      const DWORD left = for_change ? 1000 : static_cast<DWORD>(deadline - now);
      HANDLE handles[2];
      DWORD n = 0;
      if (keys_) {
        // ESC ends the wait at once, also behind other keys, which are taken.
        if (esc_among_waiting_keys(
                [this] {
                  const int key = bioskey(1);
                  return key == 0 ? -1 : key & 0xff;
                },
                [this] { bioskey(0); }))
          return;
        if (!keys_) continue;
        handles[n++] = console_in;
      }
      if (watched && watch_.changes() != nullptr) handles[n++] = watch_.changes();
      DWORD woke = WAIT_TIMEOUT;
      {
        const runner_waits waits;
        if (n == 0)
          Sleep(left);
        else
          woke = WaitForMultipleObjects(n, handles, FALSE, left);
      }
      if (watched) watch_.drain();
      if (for_change && woke == WAIT_TIMEOUT && !watch_.names_watched_folder()) return;
    }
  }

  win32::folder_watch watch_{win32::watch_allowed_by_environment()};
  const unsigned ansi_code_page_ = win32::system_ansi_code_page();
  bool pass_found_ = false;          // the pass under way has reported a file
  bool pass_found_nothing_ = false;  // the last pass ended without reporting one
  bool keys_ = false;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  bool screen_is_console_ = false;
  launch_end last_{};
  output_check output_;
};

}  // namespace

dos_services& host_services() {
  static win32_dos services;
  return services;
}

}  // namespace platform
