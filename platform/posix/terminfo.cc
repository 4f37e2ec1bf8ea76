#include "platform/posix/terminfo.h"

#include <term.h>
#include <unistd.h>

namespace platform::posix {

namespace {

// Reads $TERM's entry once; false when there is none (no $TERM, unknown name).
bool terminal_known() {
  static const bool known = [] {
    if (cur_term != nullptr) return true;  // ncurses already read the entry
    int error = 0;
    return setupterm(nullptr, STDOUT_FILENO, &error) == 0;  // OK
  }();
  return known;
}

}  // namespace

std::string terminfo_string(const char* name) {
  if (!terminal_known() || cur_term == nullptr) return {};
  char* text = tigetstr(const_cast<char*>(name));
  // nullptr: absent; (char*)-1: not a string capability.
  if (text == nullptr || text == reinterpret_cast<char*>(-1)) return {};
  return text;
}

}  // namespace platform::posix
