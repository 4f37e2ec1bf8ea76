// What the claim adds to each match: taking and letting go of it on one file, beside the
// system calls it is made of, in the same run. The contended case is a file another holder
// has claimed, which the search passes over.
//
//   claim_bench [benchmark flags]
//
// KOV_CLAIM_BENCH_DIR: the directory the bench file is made in (default /tmp), e.g. a mount of a
// network file system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/posix/linux/claim.h"

namespace {

struct bench_file {
  bench_file() {
    const char* base = std::getenv("KOV_CLAIM_BENCH_DIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kov_claim_bench_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    int fd = open((dir + "/go.trg").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    close(fd);
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~bench_file() {
    close(dir_fd);
    unlink((dir + "/go.trg").c_str());
    unlink((dir + "/.kov-claims").c_str());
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

// The floor: the look at the entry, the open of the inbox's lock file, the second look and the
// close, without the lock.
void floor_open_stat_close(benchmark::State& state) {
  bench_file f;
  platform::posix::file_claim maker;  // makes the lock file
  if (!maker.take(f.dir_fd, "go.trg")) std::abort();
  maker.release();
  for (auto _ : state) {
    struct stat a, b, c;
    benchmark::DoNotOptimize(fstatat(f.dir_fd, "go.trg", &a, AT_SYMLINK_NOFOLLOW));
    benchmark::DoNotOptimize(fstatat(f.dir_fd, ".kov-claims", &b, AT_SYMLINK_NOFOLLOW));
    int fd =
        openat(f.dir_fd, ".kov-claims", O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    benchmark::DoNotOptimize(fstat(fd, &b));
    benchmark::DoNotOptimize(fstatat(f.dir_fd, "go.trg", &c, AT_SYMLINK_NOFOLLOW));
    close(fd);
  }
}

// The runner's claim call on the same file, its handle let go at once: the take, the duplicated
// directory the handle keeps, and the look that tells whether the name still names the entry.
void claim_call(benchmark::State& state) {
  bench_file f;
  platform::posix::runner_claims claims;
  for (auto _ : state) {
    platform::claim_answer answer = claims.claim(f.dir_fd, f.dir, "go.trg");
    if (answer.status != platform::claim_status::claimed || !answer.handle->still_named())
      state.SkipWithError("not claimed");
  }
}

BENCHMARK(claim_take_release);
BENCHMARK(claim_call);
BENCHMARK(claim_passed_over);
BENCHMARK(floor_open_stat_close);

}  // namespace

BENCHMARK_MAIN();
