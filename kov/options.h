// kov's command line: kov [-C DIR] [--log FILE] [--help] [--version].
#pragma once

#include <string>
#include <vector>

struct kov_options {
  std::vector<std::string> directories;  // -C DIR, entered in order before anything else
  std::string log_path;                  // --log FILE; "-" the standard error; "" no log
  bool help = false;
  bool version = false;
};

// The usage, said on the standard error in one line after the reason ("kov: <reason>; usage:
// ...") for a command line kov does not take.
inline constexpr const char* kov_usage = "usage: kov [-C DIR] [--log FILE] [--help] [--version]";

// The text of --help.
extern const char* const kov_help;

// Reads the arguments after the program's name. False with the reason in `*err` for an
// unknown option, a missing value or an extra argument.
bool parse_options(const std::vector<std::string>& args, kov_options& options, std::string* err);
