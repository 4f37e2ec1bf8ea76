// How the last launch ended, as the POSIX layer tells it: real programs, started directly and
// through the interpreter.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "platform/posix/process.h"

namespace {

namespace posix = platform::posix;

}  // namespace

namespace platform {
void PrintTo(const launch_end& e, std::ostream* os) {
  *os << "{started " << e.started << ", error " << e.error << ", signaled " << e.signaled
      << ", status " << e.status << ", signal " << e.signal << "}";
}
}  // namespace platform

namespace {

TEST(last_launch, tells_the_exit_status_the_signal_or_why_it_did_not_start) {
  unsetenv("COMSPEC");
  struct launch_case {
    const char* name;
    bool direct;
    std::vector<std::string> words;  // direct: the list; else words[0] is the line
    platform::launch_end end;
  };
  const launch_case cases[] = {
      {"true", true, {"true"}, {true, 0, false, 0, 0}},
      {"false", true, {"false"}, {true, 0, false, 1, 0}},
      {"exit_3", false, {"exit 3"}, {true, 0, false, 3, 0}},
      {"killed", false, {"kill -KILL $$"}, {true, 0, true, 0, SIGKILL}},
      {"terminated_directly", true, {"sh", "-c", "kill -TERM $$"}, {true, 0, true, 0, SIGTERM}},
      {"missing_program", true, {"/nonexistent/kov-none"}, {false, ENOENT, false, 0, 0}},
      {"empty_name", true, {""}, {false, ENOENT, false, 0, 0}},
  };
  for (const launch_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.direct)
      posix::spawnlp(c.words[0], c.words, nullptr);
    else
      posix::system(c.words[0], nullptr);
    EXPECT_EQ(posix::last_launch(), c.end);
  }
  // An interpreter that cannot start.
  setenv("COMSPEC", "/nonexistent/kov-shell", 1);
  EXPECT_EQ(posix::system("true", nullptr), -1);
  EXPECT_EQ(posix::last_launch(), (platform::launch_end{false, ENOENT, false, 0, 0}));
  unsetenv("COMSPEC");
}

}  // namespace
