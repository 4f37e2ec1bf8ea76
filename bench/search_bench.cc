// One full search pass (findfirst, then findnext until -1) over a directory where nothing
// matches, beside the floor loops over the same directory in the same run.
//
//   search_bench [--sizes=1000,10000,100000,1000000] [--bench_dir=DIR] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "platform/dos.h"
#include "platform/posix/search.h"

namespace {

// Reported per entry, so a flat line over N shows the pass is linear.
void per_entry(benchmark::State& state, std::size_t entries) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
  // Seconds per entry (shown with an SI prefix: 500n is 500 ns).
  state.counters["per_entry"] = benchmark::Counter(
      static_cast<double>(entries),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void search_pass(benchmark::State& state, std::string dir, std::size_t entries) {
  const std::string pattern = dir + "/" + bench::no_match_pattern;
  platform::ffblk blk;
  for (auto _ : state) {
    int found = 0;
    for (int r = platform::posix::findfirst(pattern.c_str(), blk, 0); r == 0;
         r = platform::posix::findnext(blk))
      ++found;
    benchmark::DoNotOptimize(found);
    if (found != 0) state.SkipWithError("an entry matched the pattern");
  }
  per_entry(state, entries);
}

void floor_readdir(benchmark::State& state, std::string dir, std::size_t entries) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::floor_readdir(dir.c_str()));
  per_entry(state, entries);
}

void floor_getdents(benchmark::State& state, std::string dir, std::size_t entries,
                    std::size_t buffer) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::floor_getdents(dir.c_str(), buffer));
  per_entry(state, entries);
}

std::vector<std::size_t> parse_sizes(const char* list) {
  std::vector<std::size_t> sizes;
  for (const char* p = list; *p;) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) break;
    sizes.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 10000, 100000, 1000000};
  std::string root = bench::default_root();
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0)
      sizes = parse_sizes(argv[i] + 8);
    else if (std::strncmp(argv[i], "--bench_dir=", 12) == 0)
      root = argv[i] + 12;
    else
      rest.push_back(argv[i]);
  }
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;

  for (std::size_t n : sizes) {
    std::string dir;
    try {
      dir = bench::ensure_entries_dir(root, n);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "search_bench: %s\n", e.what());
      return 1;
    }
    // One untimed read first, so every benchmark finds the directory in the page cache.
    bench::floor_readdir(dir.c_str());
    // Appended, not "/" + std::to_string(n): GCC 12 warns falsely (-Wrestrict) on that at -O3.
    const std::string suffix = std::string("/").append(std::to_string(n));
    benchmark::RegisterBenchmark(("search_pass" + suffix).c_str(), search_pass, dir, n)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("floor_readdir" + suffix).c_str(), floor_readdir, dir, n)
        ->Unit(benchmark::kMicrosecond);
    // glibc's readdir reads 32 KiB at a time; a larger buffer shows what fewer calls save.
    benchmark::RegisterBenchmark(("floor_getdents_32k" + suffix).c_str(), floor_getdents, dir, n,
                                 std::size_t{32768})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("floor_getdents_1m" + suffix).c_str(), floor_getdents, dir, n,
                                 std::size_t{1} << 20)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
