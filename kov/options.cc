#include "kov/options.h"

const char* const kov_help =
    "usage: kov [-C DIR] [--log FILE] [--once | --dry-run [NAME...]] [--help]\n"
    "           [--version]\n"
    "Watches the directory and file pattern set in kov.cfg (in the current\n"
    "directory) and runs its command lines on each matching file. ESC ends it.\n"
    "Edit kov.cfg with kovcfg.\n"
    "\n"
    "  -C DIR      run in DIR, as if kov was started there (kov.cfg, relative\n"
    "              paths and the log are taken from there); several are entered\n"
    "              in order\n"
    "  --log FILE  append one line per event, with its time, to FILE ('-':\n"
    "              standard error)\n"
    "  --once      one pass over the matching files, then end: no screen, no\n"
    "              waiting; status 1 when the directory cannot be read or a\n"
    "              command cannot be started\n"
    "  --dry-run   show, for each file the next pass would run (or each NAME, as\n"
    "              if found in the directory), what would be started; runs and\n"
    "              claims nothing\n"
    "  -h, --help  show this text and end\n"
    "  --version   show the version and end\n";

bool parse_options(const std::vector<std::string>& args, kov_options& options, std::string* err) {
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      // Names only for a dry run, which shows what they would be passed as.
      options.names.push_back(arg);
      continue;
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
    if (arg == "--once") {
      options.once = true;
      continue;
    }
    if (arg == "--dry-run") {
      options.dry_run = true;
      continue;
    }
    std::string name, value;
    if (arg == "-C" || arg == "--log") {
      name = arg;
      if (i + 1 < args.size()) value = args[++i];
    } else if (arg.starts_with("--log=")) {
      name = "--log";
      value = arg.substr(6);
    } else if (arg.starts_with("-C")) {
      name = "-C";
      value = arg.substr(2);
    } else {
      *err = "unknown option '" + arg + "'";
      return false;
    }
    if (value.empty()) {
      *err = "option '" + name + "' needs a value";
      return false;
    }
    if (name == "-C")
      options.directories.push_back(value);
    else
      options.log_path = value;
  }
  if (!options.dry_run && !options.names.empty()) {
    *err = "unexpected argument '" + options.names.front() + "'";
    return false;
  }
  if (options.once && options.dry_run) {
    *err = "--once and --dry-run do not go together";
    return false;
  }
  // A dry run writes nothing anywhere: a log it would open is refused rather than left empty.
  if (options.dry_run && !options.log_path.empty()) {
    *err = "--dry-run writes no log";
    return false;
  }
  return true;
}
