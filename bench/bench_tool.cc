// Helper programs for bench/run.sh, one per subcommand:
//   bench_tool make-dir ROOT N     makes (or reuses) ROOT/entries-N and prints its path
//   bench_tool search PATTERN      one search pass, the way kov polls; prints the matches
//   bench_tool readdir DIR         the floor: one opendir/readdir pass; prints the entries
//   bench_tool getdents DIR        the floor with raw getdents64 calls; prints the entries
//   bench_tool stamp OUT [FILE]    appends the time it started (CLOCK_REALTIME, ns) to OUT,
//                                  then removes FILE: the first command of a detection
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "bench/bench_dir.h"
#include "platform/dos.h"
#include "platform/posix_search.h"

namespace {

int usage() {
  std::fputs(
      "usage: bench_tool make-dir ROOT N | search PATTERN | readdir DIR | getdents DIR |\n"
      "                  stamp OUT [FILE]\n",
      stderr);
  return 2;
}

int stamp(const char* out, const char* file) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char line[32];
  int n = std::snprintf(line, sizeof line, "%lld\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  int fd = open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = write(fd, line, static_cast<std::size_t>(n)) == n;
  close(fd);
  if (file) unlink(file);
  return ok ? 0 : 1;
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
  if (what == "readdir" && argc == 3) {
    std::printf("%ld\n", bench::floor_readdir(argv[2]));
    return 0;
  }
  if (what == "getdents" && argc == 3) {
    std::printf("%ld\n", bench::floor_getdents(argv[2], 32768));
    return 0;
  }
  if (what == "stamp" && (argc == 3 || argc == 4)) return stamp(argv[2], argc == 4 ? argv[3] : nullptr);
  return usage();
}
