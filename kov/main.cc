// kov: watches a directory for an enabling file and runs the configured command lines.
#include <cstdio>
#include <string_view>

#include "kov/kov.h"

int main(int argc, char** argv) {
  // Any other argument is ignored: the runner takes its settings from kov.cfg alone.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: kov\n"
          "Watches the directory and file pattern set in kov.cfg (in the current directory)\n"
          "and runs its command lines on each matching file. ESC ends it. Edit kov.cfg with\n"
          "kovcfg.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("kov %s\n", KOV_VERSION);
      return 0;
    }
  }
  kov_runner runner(platform::host_services());
  runner.main();
}
