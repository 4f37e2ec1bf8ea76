// Helper programs for bench/run.sh, one per subcommand:
//   bench_tool make-dir ROOT N     makes (or reuses) ROOT/entries-N and prints its path
//   bench_tool make-matching ROOT N L  makes (or reuses) ROOT/matching-N-L (N names of L bytes
//                                  that match *.trg) and prints its path
//   bench_tool search PATTERN      one search pass, the way kov polls; prints the matches
//   bench_tool readdir DIR         the floor: one opendir/readdir pass; prints the entries
//   bench_tool getdents DIR        the floor with raw getdents64 calls; prints the entries
//   bench_tool kept-bytes PATTERN  the watched search's first pass: prints the names it keeps,
//                                  the heap bytes they take (malloc's own count), the bytes a
//                                  name takes beyond its own, and the peak resident KiB
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/bench_dir.h"
#include "platform/dos.h"
#include "platform/posix/linux/watch.h"
#include "platform/posix/search.h"

namespace {

// The peak resident memory of this process (VmHWM), in KiB.
long peak_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

// What malloc has handed out and not had back: small blocks, and large ones it maps apart.
std::size_t heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

int usage() {
  std::fputs(
      "usage: bench_tool make-dir ROOT N | make-matching ROOT N LENGTH | search PATTERN | "
      "readdir DIR | getdents DIR | kept-bytes PATTERN\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view what = argv[1];
  if (what == "make-dir" && argc == 4) {
    try {
      std::puts(bench::ensure_entries_dir(argv[2], std::strtoul(argv[3], nullptr, 10)).c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_tool: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (what == "make-matching" && argc == 5) {
    try {
      std::puts(bench::ensure_matching_dir(argv[2], std::strtoul(argv[3], nullptr, 10),
                                           std::strtoul(argv[4], nullptr, 10))
                    .c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_tool: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (what == "search" && argc == 3) {
    platform::ffblk blk;
    long found = 0;
    for (int r = platform::posix::findfirst(argv[2], blk, 0); r == 0;
         r = platform::posix::findnext(blk))
      ++found;
    std::printf("%ld\n", found);
    return 0;
  }
  if (what == "kept-bytes" && argc == 3) {
    platform::posix::watched_search search(platform::posix::watch_mode::automatic);
    platform::ffblk blk;
    const std::size_t before = heap_bytes();
    search.findfirst(argv[2], blk, 0);
    blk.ff_reserved.reset();  // the pass itself is not what is kept
    const std::size_t after = heap_bytes();
    if (!search.watching()) {
      std::fputs("bench_tool: the directory is not watched\n", stderr);
      return 1;
    }
    // The names' own bytes, from a pass of the same pattern.
    std::size_t own = 0;
    for (int r = platform::posix::findfirst(argv[2], blk, 0); r == 0;
         r = platform::posix::findnext(blk))
      own += blk.ff_name.size();
    const std::size_t names = search.kept_names();
    std::printf("names %zu bytes %zu per_name %.1f beyond_name %.1f peak_rss_kib %ld\n", names,
                after - before, names ? double(after - before) / double(names) : 0.0,
                names ? (double(after - before) - double(own)) / double(names) : 0.0,
                peak_rss_kib());
    return 0;
  }
  if (what == "readdir" && argc == 3) {
    std::printf("%ld\n", bench::floor_readdir(argv[2]));
    return 0;
  }
  if (what == "getdents" && argc == 3) {
    std::printf("%ld\n", bench::floor_getdents(argv[2], 32768));
    return 0;
  }
  return usage();
}
