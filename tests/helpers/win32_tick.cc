// tick for kov.exe's tests under Windows: appends a numbered line to FILE every 200 ms for
// SECONDS, deaf to Ctrl+C and Ctrl+Break, so that only kov's job ends it early and a file that
// stops growing shows that it ended. With "hears", Ctrl+C ends it as Windows' default handler
// ends a program, with STATUS_CONTROL_C_EXIT (Wine's own default ends it with 0).
//   win32_tick FILE SECONDS [hears]
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

BOOL WINAPI deaf(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

BOOL WINAPI hears(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool ends_on_ctrl_c = argc == 4 && std::wcscmp(argv[3], L"hears") == 0;
  if (ends_on_ctrl_c) --argc;
  SetConsoleCtrlHandler(ends_on_ctrl_c ? hears : deaf, TRUE);
  if (argc != 3) return 2;
  const int ticks = _wtoi(argv[2]) * 5;
  for (int i = 0; i < ticks; ++i) {
    FILE* f = _wfopen(argv[1], L"ab");
    if (f == nullptr) return 3;
    std::fprintf(f, "%d\n", i);
    if (std::fclose(f) != 0) return 4;
    Sleep(200);
  }
  return 0;
}
