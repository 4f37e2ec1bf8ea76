// Helper programs for bench/run.sh, one per subcommand:
//   bench_tool make-dir ROOT N     makes (or reuses) ROOT/entries-N and prints its path
//   bench_tool search PATTERN      one search pass, the way kov polls; prints the matches
//   bench_tool readdir DIR         the floor: one opendir/readdir pass; prints the entries
//   bench_tool getdents DIR        the floor with raw getdents64 calls; prints the entries
//   bench_tool kept-bytes PATTERN  the watched search's first pass: prints the names it keeps
//                                  and the heap bytes they take (malloc's own count)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/bench_dir.h"
#include "platform/dos.h"
#include "platform/posix/search.h"
#include "platform/posix/watch.h"

namespace {

int usage() {
  std::fputs(
      "usage: bench_tool make-dir ROOT N | search PATTERN | readdir DIR | getdents DIR | "
      "kept-bytes PATTERN\n",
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
    const std::size_t before = mallinfo2().uordblks;
    search.findfirst(argv[2], blk, 0);
    blk.ff_reserved.reset();  // the pass itself is not what is kept
    const std::size_t after = mallinfo2().uordblks;
    if (!search.watching()) {
      std::fputs("bench_tool: the directory is not watched\n", stderr);
      return 1;
    }
    std::printf("%zu %zu\n", search.kept_names(), after - before);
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
