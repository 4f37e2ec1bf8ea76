// record_args for Windows: appends the argument vector as CommandLineToArgvW reads it (the rule
// the C runtime follows too), in UTF-8, to the file named by RECORD_ARGS_FILE, in the format of
// record_args.cc.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  const wchar_t* out = _wgetenv(L"RECORD_ARGS_FILE");
  if (!out) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 3;
  std::string rec = std::to_string(argc);
  rec.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    rec += utf8(argv[i]);
    rec.push_back('\0');
  }
  FILE* f = _wfopen(out, L"ab");
  if (!f) return 3;
  const bool ok = std::fwrite(rec.data(), 1, rec.size(), f) == rec.size();
  return std::fclose(f) == 0 && ok ? 0 : 4;
}
