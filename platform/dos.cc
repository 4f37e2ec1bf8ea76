#include "platform/dos.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/keys.h"
#include "platform/program_text.h"

namespace platform {

void dos_services::print_error(std::string_view text) {
  std::fflush(stdout);
  write_text(stderr, text);
}

bool esc_among_waiting_keys(const std::function<int()>& next_key,
                            const std::function<void()>& take_key) {
  for (int key; (key = next_key()) >= 0; take_key())
    if (key == key_esc) return true;
  return false;
}

void output_check::flush() {
  std::fflush(stdout);
  check();
}

void output_check::check() {
  if (!std::ferror(stdout)) return;
  const int error = errno;
  // The flag is sticky: left set, it would make every later check see this same failure.
  std::clearerr(stdout);
  note(std::strerror(error));
}

void output_check::note(const std::string& reason) {
  // A non-empty problem_ doubles as the already-reported mark.
  if (!problem_.empty()) return;
  problem_ = reason;
  const std::string text = "kov: cannot write to standard output: " + reason + "\n";
  write_text(stderr, text);
}

}  // namespace platform
