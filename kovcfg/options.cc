/*
 * Checks the command line that leads to the form and holds the --help text. The parser prints
 * nothing: it sets flags or gives a reason, and the caller acts on them, so --help and --version
 * may both come back set.
 */
#include "kovcfg/options.h"

const char* const kovcfg_help =
    "usage: kovcfg\n"
    "       kovcfg --print\n"
    "       kovcfg --set NAME=VALUE...\n"
    "Edits kov.cfg (in the current directory, created when missing) on a full-screen\n"
    "form: F1 saves and exits, ESC exits without saving, F2 starts the form again,\n"
    "Enter and PgUp move between the fields. Needs a terminal of at least 80x25.\n"
    "--print writes the nine settings as NAME=VALUE lines; --set changes the named\n"
    "ones and saves as F1 does (creating kov.cfg when missing). Names: detect_delay,\n"
    "enable_delay, target_dir, target, dos1, dos2, enable, dos3, dos4. In values\n"
    "\\\\ is a backslash, \\n a line feed, \\xHH any other byte of the record.\n";

bool parse_kovcfg_command_line(const std::vector<std::string>& args, kovcfg_options& options,
                               std::string* err) {
  bool options_end = false;
  for (const std::string& arg : args) {
    // An empty argument, a lone - and whatever follows -- count as plain arguments, and kovcfg
    // takes none of those.
    if (options_end || arg.empty() || arg[0] != '-' || arg == "-") {
      *err = "unexpected argument '" + arg + "'";
      return false;
    }
    if (arg == "--") {
      options_end = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--print" || arg == "--set") {
      *err = "option '" + arg + "' comes first";
      // main looks for these two in the first argument alone, so "kovcfg --help --print" ends
      // here.
      return false;
    } else {
      *err = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}
