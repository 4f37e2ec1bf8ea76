// Starting programs: directly (spawnlp) and through the command interpreter (system). Each runs
// in a process group of its own, which the ending signals end along with the runner
// (platform/posix/signals.h). While it runs it has the terminal's foreground (when the runner had
// it) in the user's own mode, and the runner ignores SIGINT and SIGQUIT, as the host's system()
// does; a stop of the program stops the runner too, as one job. Afterwards the key mode and the
// foreground are back (terminal_mode::lend / take_back).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/posix/terminal.h"

namespace platform::posix {

// Runs `name` (looked up along PATH unless it holds a '/') with `list` up to its first empty
// entry as its argument vector, and waits; an executable file in no format the system knows
// (a script without "#!") runs through /bin/sh. The exit code; 128 + the signal number when a
// signal ended it; -1 when it could not be started. `terminal` may be null. The program inherits
// the descriptors `claims` (the runner's claims held now).
int spawnlp(const std::string& name, const std::vector<std::string>& list, terminal_mode* terminal,
            std::span<const int> claims = {});

// The command interpreter: $COMSPEC when set and not empty, else /bin/sh.
std::string interpreter();

// Runs `interpreter() -c line`, the interpreter used as named (no search). 0 when it ran, whatever
// it reported; -1 when it could not be started, with the error number in `error` when given. The
// interpreter inherits `claims`, as spawnlp's program does.
int system(const std::string& line, terminal_mode* terminal, int* error = nullptr,
           std::span<const int> claims = {});

// How the last spawnlp or system call ended.
launch_end last_launch();

}  // namespace platform::posix
