/*
 * Builds directories of empty files for the benchmarks and walks them with bare read loops. Both
 * builders choose a path that encodes their parameters and a naming rule, then share one routine
 * that fills the directory and creates a mark file last. Later calls with the same parameters find
 * the mark and return the path at once. The two loops need only a path, and they count entries
 * without filtering any out.
 */
#include "bench/bench_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace bench {

namespace {

constexpr const char* complete_mark = ".complete";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dirs(const std::string& path) {
  // Starts at 1 so a leading slash never yields an empty part: "/tmp/a" makes "/tmp", then
  // "/tmp/a". EEXIST is accepted because parents usually stand already.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail(part);
    }
  }
}

}  // namespace

std::string default_root() {
  if (const char* d = std::getenv("KOV_BENCH_DIR"); d && *d) return d;
  if (const char* t = std::getenv("TMPDIR"); t && *t) return std::string(t) + "/kov-bench";
  return "/tmp/kov-bench";
}

namespace {

// `dir` holding `entries` empty regular files, the i-th named by `name_of(i)`, made once and
// reused while its hidden completion mark is there.
template <typename Name>
std::string ensure_dir_of(const std::string& dir, std::size_t entries, Name name_of) {
  const std::string mark = dir + "/" + complete_mark;
  // The mark alone decides reuse; the entries are not counted again.
  if (access(mark.c_str(), F_OK) == 0) return dir;
  make_dirs(dir);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) fail(dir);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string name = name_of(i);
    // Without O_EXCL, files left by a fill that was cut short are accepted, so a rerun completes
    // the directory.
    int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      close(dfd);
      fail(dir + "/" + name);
    }
    close(fd);
  }
  // Must come after the loop: a mark made earlier would let a partly filled directory be reused.
  int fd = openat(dfd, complete_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail(mark);
  close(fd);
  close(dfd);
  return dir;
}

}  // namespace

std::string ensure_entries_dir(const std::string& root, std::size_t entries) {
  return ensure_dir_of(root + "/entries-" + std::to_string(entries), entries, [](std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "msg-%07zu.eml", i);
    return std::string(name);
  });
}

std::string ensure_matching_dir(const std::string& root, std::size_t entries, std::size_t length) {
  if (length < 15 || length > 255) throw std::runtime_error("a name length of 15 to 255 bytes");
  // 15 is "job-" (4), seven digits and ".trg" (4); a length of 20 leaves five x's of padding.
  const std::string pad(length - 15, 'x');
  return ensure_dir_of(root + "/matching-" + std::to_string(entries) + "-" + std::to_string(length),
                       entries, [&](std::size_t i) {
                         std::string number = std::to_string(i);
                         if (number.size() < 7) number.insert(0, 7 - number.size(), '0');
                         return "job-" + pad + number + ".trg";
                       });
}

long floor_readdir(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  long seen = 0;
  while (const dirent* e = readdir(d)) {
    // Touch the name, so the loop reads what a search must read.
    seen += e->d_name[0] != '\0';
  }
  closedir(d);
  return seen;
}

long floor_getdents(const char* dir, std::size_t buffer_size) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::unique_ptr<char[]> buf(new char[buffer_size]);
  long seen = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf.get(), buffer_size);
    // 0 is the end of the directory; an error, -1, ends the pass too.
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // Layout of struct linux_dirent64: ino 8, off 8, reclen 2, type 1, name.
      unsigned short reclen;
      // Copied out by bytes, so the read needs no alignment. The name starts at 8 + 8 + 2 + 1 =
      // 19, and reclen leads to the next record.
      std::memcpy(&reclen, buf.get() + off + 16, sizeof reclen);
      seen += buf[static_cast<std::size_t>(off) + 19] != '\0';
      off += reclen;
    }
  }
  close(fd);
  return seen;
}

}  // namespace bench
