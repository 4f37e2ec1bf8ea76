// Starting programs: directly and through the command interpreter, as a launch plan says. Each runs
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

// Runs what `plan` says and waits. direct: `program` (looked up along PATH unless it holds a
// '/') with `arguments` as its argument vector; an executable file in no format the system knows
// (a script without "#!") runs through /bin/sh. interpreter: `interpreter() -c line`, the
// interpreter used as named (no search). How it ended; not started, with the error number, when
// it could not be started. `terminal` may be null. The program inherits the descriptors `claims`
// (the runner's claims held now).
launch_end launch(const launch_plan& plan, terminal_mode* terminal,
                  std::span<const int> claims = {});

// The command interpreter: $COMSPEC when set and not empty, else /bin/sh.
std::string interpreter();

}  // namespace platform::posix
