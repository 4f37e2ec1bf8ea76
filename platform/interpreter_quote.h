// A value (a directory, a file's name, a path) as it stands in a line for the command
// interpreter: one word that the interpreter neither splits nor acts on, so a file's name can
// never add a command or expand a variable.
#pragma once

#include <string>

namespace platform {

// /bin/sh: unchanged when the value holds only characters the shell takes literally, otherwise
// in single quotes. cmd.exe: win32/host.h's cmd_quote.
std::string interpreter_quote(const std::string& value);

}  // namespace platform
