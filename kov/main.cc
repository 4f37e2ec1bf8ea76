// kov: watches a directory for an enabling file and runs the configured command lines.
#include <cstdio>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "kov/options.h"
#include "platform/program_text.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would be taken by the first file.
  platform::open_missing_standard_streams();
  // UTF-8 on every host: on Windows read from the UTF-16 command line, not the ANSI code page.
  platform::program_arguments arguments(argc, argv);
  argc = arguments.argc(), argv = arguments.argv();
  kov_options options;
  std::string err;
  // A command line kov does not take ends it before anything else is touched.
  if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), options, &err)) {
    platform::print_text(stderr, "kov: %s; %s\n", platform::escape_controls(err).c_str(),
                         kov_usage);
    return 2;
  }
  if (options.help) {
    std::fputs(kov_help, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("kov %s\n", KOV_VERSION);
    return 0;
  }
  kov_runner runner(platform::host_services());
  runner.main(options);
}
