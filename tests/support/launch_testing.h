// Launch plans and their ends as the host launch tests write them.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"

namespace platform {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
// launch_end; without it a failed comparison would print raw bytes.
inline void PrintTo(const launch_end& e, std::ostream* os) {
  *os << "{started " << e.started << ", error " << e.error << ", signaled " << e.signaled
      << ", status " << e.status << ", signal " << e.signal << "}";
}
}  // namespace platform

namespace test_support {

inline platform::launch_plan direct(std::string program, std::vector<std::string> arguments) {
  platform::launch_plan plan;
  plan.kind = platform::launch_plan::direct;
  plan.program = std::move(program);
  plan.arguments = std::move(arguments);
  return plan;
}

// Only kind and line are filled here; program and arguments keep their defaults, as line does in
// direct().
inline platform::launch_plan through_interpreter(std::string line) {
  platform::launch_plan plan;
  plan.kind = platform::launch_plan::interpreter;
  plan.line = std::move(line);
  return plan;
}

// The braces fill launch_end by position, so its field order matters: exited(3) gives {true, 0,
// false, 3, 0}.
inline platform::launch_end exited(int status) { return {true, 0, false, status, 0}; }
inline platform::launch_end killed_by(int signal) { return {true, 0, true, 0, signal}; }
inline platform::launch_end not_started(int error) { return {false, error, false, 0, 0}; }

}  // namespace test_support
