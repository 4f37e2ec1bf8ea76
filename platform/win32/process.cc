// The launch on the Windows console: the program looked up along PATH, started by
// CreateProcessW in kov's job, and waited for with the console as it was before kov; and the
// working folder the commands start in.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/host.h"
#include "platform/win32/services.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

// The longest working folder a program can be started in: MAX_PATH with its trailing backslash
// and the terminating null.
constexpr DWORD max_command_folder = MAX_PATH - 2;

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

}  // namespace

launch_end win32_dos::launch(const launch_plan& plan) {
  if (plan.kind == launch_plan::nothing) return {};
  output_.flush();
  const bool direct = plan.kind == launch_plan::direct;
  int error = 0;
  const std::wstring program = find_program(direct ? plan.program : interpreter(), &error);
  if (program.empty()) return {false, error, false, 0, 0};
  std::wstring command;
  if (direct) {
    std::vector<std::wstring> argv;
    for (const std::string& arg : plan.arguments) argv.push_back(widen(arg));
    // A program always gets at least its own name.
    if (argv.empty()) argv.push_back(widen(plan.program));
    command = win32::command_line(argv);
  } else {
    // cmd.exe: no AutoRun commands (/d), ! plain (/v:off), and the line kept as it is
    // between the outer quotes (/s).
    const bool is_cmd =
        ends_with_nocase(program, L"\\cmd.exe") || _wcsicmp(program.c_str(), L"cmd.exe") == 0;
    command = L"\"" + program + L"\"";
    command +=
        is_cmd ? L" /d /v:off /s /c \"" + widen(plan.line) + L"\"" : L" /c " + widen(plan.line);
  }
  return run(program.c_str(), std::move(command));
}

// %COMSPEC% when set and not empty, else cmd.exe in the system directory.
std::string win32_dos::interpreter() {
  const wchar_t* env = _wgetenv(L"COMSPEC");
  if (env != nullptr && *env != L'\0') return narrow(env);
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return narrow(std::wstring(dir, n) + L"\\cmd.exe");
}

bool win32_dos::chdir(const std::string& dir, std::string* err) {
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

// Starts the program in kov's job and waits for it, with the console as it was before kov. How
// it ended.
launch_end win32_dos::run(const wchar_t* program, std::wstring command) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (ending) runner_ends();
  restore_console();
  const BOOL started =
      CreateProcessW(program, command.data(), nullptr, nullptr, TRUE,
                     CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
  if (!started) {
    const int error = errno_of(GetLastError());
    if (keys_) keys_mode();
    return {false, error, false, 0, 0};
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
  return {true, 0, false, static_cast<int>(code), 0};
}

}  // namespace platform::win32
