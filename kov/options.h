// kov's command line: kov [-C DIR] [--log FILE] [--once | --dry-run [NAME...]] [--help]
// [--version].
#pragma once

#include <string>
#include <vector>

struct kov_options {
  std::vector<std::string> directories;  // -C DIR, entered in order before anything else
  std::string log_path;                  // --log FILE; "-" the standard error; "" no log
  bool once = false;                     // --once: one pass, then end
  bool dry_run = false;                  // --dry-run: show what a pass would start, run nothing
  std::vector<std::string> names;        // --dry-run's NAMEs, as if found in TARGET Directory
  bool help = false;
  bool version = false;
};

// The usage, said on the standard error in one line after the reason ("kov: <reason>; usage:
// ...") for a command line kov does not take.
inline constexpr const char* kov_usage =
    "usage: kov [-C DIR] [--log FILE] [--once | --dry-run [NAME...]] [--help] [--version]";

// The text of --help: no line wider than 79 columns, for the 80-column terminal.
extern const char* const kov_help;

// Reads the arguments after the program's name. False with the reason in `*err` for an
// unknown option, a missing value, an extra argument or options that do not go together.
bool parse_options(const std::vector<std::string>& args, kov_options& options, std::string* err);
