// What the claim adds to each match: taking and letting go of it on one file, beside the
// system calls it is made of, in the same run. The contended case is a file another holder
// has claimed, which the search passes over.
//
//   claim_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/claim.h"

namespace {

struct bench_file {
  bench_file() {
    char tmpl[] = "/tmp/kov_claim_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    int fd = open((dir + "/go.trg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    close(fd);
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~bench_file() {
    close(dir_fd);
    unlink((dir + "/go.trg").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  int dir_fd = -1;
};

void claim_take_release(benchmark::State& state) {
  bench_file f;
  platform::posix::file_claim claim;
  for (auto _ : state) {
    if (!claim.take(f.dir_fd, "go.trg")) state.SkipWithError("not claimed");
    claim.release();
  }
}

void claim_passed_over(benchmark::State& state) {
  bench_file f;
  platform::posix::file_claim other;
  if (!other.take(f.dir_fd, "go.trg")) std::abort();
  platform::posix::file_claim claim;
  for (auto _ : state)
    if (claim.take(f.dir_fd, "go.trg")) state.SkipWithError("claimed twice");
}

// The floor: the open, the two looks at the file and the close, without the lock.
void floor_open_stat_close(benchmark::State& state) {
  bench_file f;
  for (auto _ : state) {
    int fd = openat(f.dir_fd, "go.trg", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat a, b;
    benchmark::DoNotOptimize(fstat(fd, &a));
    benchmark::DoNotOptimize(fstatat(f.dir_fd, "go.trg", &b, 0));
    close(fd);
  }
}

BENCHMARK(claim_take_release);
BENCHMARK(claim_passed_over);
BENCHMARK(floor_open_stat_close);

}  // namespace

BENCHMARK_MAIN();
