// How a launch ended, as the POSIX layer tells it: real programs, started directly and
// through the interpreter.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "platform/posix/process.h"
#include "support/launch_testing.h"

namespace {

namespace posix = platform::posix;
using test_support::direct;
using test_support::exited;
using test_support::killed_by;
using test_support::not_started;
using test_support::through_interpreter;

TEST(launch_end, tells_the_exit_status_the_signal_or_why_it_did_not_start) {
  unsetenv("COMSPEC");
  struct launch_case {
    const char* name;
    platform::launch_plan plan;
    platform::launch_end end;
  };
  const launch_case cases[] = {
      {"true", direct("true", {"true"}), exited(0)},
      {"false", direct("false", {"false"}), exited(1)},
      {"exit_3", through_interpreter("exit 3"), exited(3)},
      {"killed", through_interpreter("kill -KILL $$"), killed_by(SIGKILL)},
      {"terminated_directly", direct("sh", {"sh", "-c", "kill -TERM $$"}), killed_by(SIGTERM)},
      {"missing_program", direct("/nonexistent/kov-none", {"/nonexistent/kov-none"}),
       not_started(ENOENT)},
      {"empty_name", direct("", {""}), not_started(ENOENT)},
      {"nothing_starts_nothing", platform::launch_plan{}, platform::launch_end{}},
  };
  for (const launch_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posix::launch(c.plan, nullptr), c.end);
  }
  // An interpreter that cannot start.
  setenv("COMSPEC", "/nonexistent/kov-shell", 1);
  EXPECT_EQ(posix::launch(through_interpreter("true"), nullptr), not_started(ENOENT));
  unsetenv("COMSPEC");
}

}  // namespace
