// Command expansion: one configured command line and the file found become what is launched.
// The line is split into words at spaces and line feeds; %1, %2 and %3 in a word become the
// watched directory, the name found and its path. Started directly, the first word names the
// program and every word is passed as written; through the command interpreter the words are
// joined again into one line, each value quoted so a file's name can never add a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

// The three values a command line refers to.
struct launch_values {
  std::string dir;   // %1: the watched directory
  std::string name;  // %2: the name of the file found, no directory
  std::string path;  // %3: the file found
};

// What a line comes to: nothing, a direct launch whose argument list ends before the first
// value that expanded to nothing, or the interpreter's line.
using launch_plan = platform::launch_plan;

// Splits a command line into words at spaces and line feeds, keeping every word.
std::vector<std::string> split_words(std::string_view line);
// A value as it must stand in an interpreter line (platform/interpreter_quote.h).
std::string shell_quote(const std::string& value);
// The launch of `line`: through the command interpreter when `doscom` is not 0, else directly
// (an empty line goes to the interpreter, which starts nothing for it).
launch_plan expand_command(std::string_view line, int doscom, const launch_values& values);
// What the log says after "<step> starts": each word passed, quoted (direct), or the line.
std::string logged_words(const launch_plan& plan);
