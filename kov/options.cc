/*
 * Reads the arguments in one pass from left to right and stops at the first one it cannot take.
 * Options read before that stay set, so the result counts only on true. Help and version merely
 * set flags: a bad argument after them still fails.
 */
#include "kov/options.h"

const char* const kov_help =
    "usage: kov [-C DIR] [--log FILE] [--help] [--version]\n"
    "Watches the directory and file pattern set in kov.cfg (in the current directory)\n"
    "and runs its command lines on each matching file. ESC ends it. Edit kov.cfg with\n"
    "kovcfg.\n"
    "\n"
    "  -C DIR      run in DIR, as if kov was started there (kov.cfg, relative paths and the\n"
    "              log are taken from there); several are entered in order\n"
    "  --log FILE  append one line per event, with its time, to FILE ('-': standard error)\n"
    "  -h, --help  show this text and end\n"
    "  --version   show the version and end\n";

bool parse_options(const std::vector<std::string>& args, kov_options& options, std::string* err) {
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No plain arguments exist, so "--" can only come last.
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      *err = "unexpected argument '" + arg + "'";
      return false;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    std::string name, value;
    if (arg == "-C" || arg == "--log") {
      name = arg;
      // The next argument is taken whatever it looks like: "--log --help" logs to "--help". With
      // none left, value stays empty and is refused below.
      if (i + 1 < args.size()) value = args[++i];
    } else if (arg.starts_with("--log=")) {
      name = "--log";
      value = arg.substr(6);
    } else if (arg.starts_with("-C")) {
      name = "-C";
      // "-Cwork" gives "work", but "-C=work" gives "=work".
      value = arg.substr(2);
    } else {
      *err = "unknown option '" + arg + "'";
      return false;
    }
    if (value.empty()) {
      *err = "option '" + name + "' needs a value";
      return false;
    }
    // Each -C adds a directory; a repeated --log replaces the earlier one.
    if (name == "-C")
      options.directories.push_back(value);
    else
      options.log_path = value;
  }
  return true;
}
