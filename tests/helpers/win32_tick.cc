// tick for kov.exe's tests under Windows: appends a numbered line to FILE every 200 ms for
// SECONDS, deaf to Ctrl+C and Ctrl+Break, so that only kov's job ends it early and a file that
// stops growing shows that it ended.
//   win32_tick FILE SECONDS
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

BOOL WINAPI deaf(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetConsoleCtrlHandler(deaf, TRUE);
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
