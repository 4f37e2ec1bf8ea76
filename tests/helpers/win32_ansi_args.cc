// A program that reads its command line narrow, as most command-line tools built with MSVC or
// MinGW do (main with char**, in the system's ANSI code page): appends its argument count, its
// code page and each argument as one line to the file named by ANSI_ARGS_FILE.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = std::getenv("ANSI_ARGS_FILE");
  if (out == nullptr) return 2;
  FILE* f = std::fopen(out, "ab");
  if (f == nullptr) return 3;
  std::fprintf(f, "%d words, code page %u:", argc - 1, GetACP());
  for (int i = 1; i < argc; ++i) std::fprintf(f, " [%s]", argv[i]);
  std::fputc('\n', f);
  return std::fclose(f) == 0 ? 0 : 4;
}
