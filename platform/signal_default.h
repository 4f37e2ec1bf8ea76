// The last step of a signal handler that gives the terminal back first: the signal's own
// default action, so the parent sees the true cause (or the process stops, for ctrl-z).
#pragma once

#include <signal.h>

namespace platform {

// Async-signal-safe. Returns only when the default action does (a stop, then SIGCONT).
inline void raise_with_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(sig);
}

}  // namespace platform
