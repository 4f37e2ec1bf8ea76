// bench_spawn STAMP OUT N: the time from the start of a launch to the first instruction of the
// program started (bench_stamp, which appends that moment to OUT), N times each way,
// interleaved: kov's own launch, glibc's posix_spawn with the same signal and process-group
// settings, and fork + execve. The handlers kov installs are in place, as in the runner.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/process.h"
#include "platform/posix/signals.h"

extern char** environ;

namespace {

// Wall-clock time, because the started program stamps itself with CLOCK_REALTIME and the two
// values are subtracted across processes.
long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void run_posix_spawn(char* const* argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  // The values set above take effect only through these flags. Group 0 makes the child the leader
  // of a new process group.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // Waiting for the child's end means its stamp is already in the file when the caller reads it.
  if (posix_spawn(&pid, argv[0], nullptr, &attr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawnattr_destroy(&attr);
}

void run_fork(char* const* argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execve(argv[0], argv, environ);
    // Reached only when execve fails; _exit keeps the child from flushing stdio buffers copied
    // from the parent or running its exit handlers.
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_spawn STAMP OUT N\n");
    return 2;
  }
  const std::string stamp = argv[1], out = argv[2];
  const int n = std::atoi(argv[3]);
  platform::posix::signals::hold(platform::posix::signals::terminal_owner{});
  // Empties or creates the file before the reader opens it, so old stamps are not read and the
  // open finds a file.
  std::ofstream(out, std::ios::trunc).close();
  std::ifstream stamps(out);
  // The stamp program takes its last two arguments as the output file and a file to unlink, so the
  // last word names a path with nothing to remove.
  const std::vector<std::string> words{stamp, out, "/nonexistent"};
  std::vector<char*> raw;
  // These pointers refer into words, which must stay unchanged while raw is in use.
  for (const auto& w : words) raw.push_back(const_cast<char*>(w.c_str()));
  raw.push_back(nullptr);
  platform::launch_plan plan;
  plan.kind = platform::launch_plan::direct;
  plan.program = stamp;
  plan.arguments = words;

  const char* names[] = {"kov launch", "posix_spawn", "fork"};
  std::vector<long long> took[3];
  for (int i = 0; i < n; ++i) {
    // Taking the three ways in turn within each round spreads slow drift in the machine's load
    // over all of them.
    for (int way = 0; way < 3; ++way) {
      const long long start = now_ns();
      if (way == 0)
        platform::posix::launch(plan, nullptr);
      else if (way == 1)
        run_posix_spawn(raw.data());
      else
        run_fork(raw.data());
      long long began = 0;
      // Clears any end-of-file state, so the same stream reads on into what was appended since.
      // Each launch must add exactly one number, or later stamps would pair with the wrong start.
      stamps.clear();
      if (!(stamps >> began)) {
        std::fprintf(stderr, "bench_spawn: %s left no stamp\n", names[way]);
        return 1;
      }
      took[way].push_back(began - start);
    }
  }
  std::printf("{");
  for (int way = 0; way < 3; ++way) {
    auto& t = took[way];
    std::sort(t.begin(), t.end());
    // Indexes the sorted nanoseconds and converts to microseconds: with 100 samples the median is
    // t[50], p10 is t[10] and p90 is t[90].
    const auto us = [&](std::size_t at) { return static_cast<double>(t[at]) / 1e3; };
    std::printf("%s\"%s\": {\"median_us\": %.1f, \"p10_us\": %.1f, \"p90_us\": %.1f}",
                way ? ", " : "", names[way], us(t.size() / 2), us(t.size() / 10),
                us(t.size() * 9 / 10));
  }
  std::printf("}\n");
  platform::posix::signals::release();
}
