// kovcfg's command line besides --print and --set: kovcfg [--help] [--version].
#pragma once

#include <string>
#include <vector>

struct kovcfg_options {
  bool help = false;
  bool version = false;
};

// The usage, said on the standard error in one line after the reason ("kovcfg: <reason>;
// usage: ...") for a command line kovcfg does not take.
inline constexpr const char* kovcfg_usage =
    "usage: kovcfg [--print | --set NAME=VALUE... | --help | --version]";

// The text of --help.
extern const char* const kovcfg_help;

// Reads the arguments after the program's name when they do not begin with --print or --set
// (kovcfg_settings reads those). False with the reason in `*err` for an unknown option or an
// argument: a typo must not open the form, nor end in a complaint about the terminal.
bool parse_kovcfg_command_line(const std::vector<std::string>& args, kovcfg_options& options,
                               std::string* err);
