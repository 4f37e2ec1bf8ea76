// The terminal's own strings from the terminfo database: key sequences and the clear-screen
// string. Kept apart because <term.h> defines macros (lines, columns ...) that clash with
// ordinary names.
#pragma once

#include <string>

namespace platform {
class key_decoder;
}  // namespace platform

namespace platform::posix {

// The string capability `name` (e.g. "kcuu1", "clear") of $TERM's entry, "" when $TERM has no
// entry or the entry lacks it. Uses the terminal ncurses already set up, if any.
std::string terminfo_string(const char* name);

// Adds the key strings terminfo gives for $TERM to `decoder`, where there is a terminfo entry.
void load_terminfo_keys(key_decoder& decoder);

}  // namespace platform::posix
