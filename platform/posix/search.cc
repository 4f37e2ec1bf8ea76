#include "platform/posix/search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/name_match.h"
#include "platform/posix/claim.h"

namespace platform::posix {

namespace {

// One pass: the open directory, read entry by entry, the path it was opened by and what that
// path named then, and the name part of the pattern.
struct dir_pass final : find_state {
  dir_pass(DIR* opened, std::string path, std::string_view name, const struct stat& st)
      : dir(opened),
        dir_path(std::move(path)),
        name_pattern(name),
        dev(st.st_dev),
        ino(st.st_ino) {}
  ~dir_pass() override { closedir(dir); }
  dir_pass(const dir_pass&) = delete;
  dir_pass& operator=(const dir_pass&) = delete;

  DIR* dir;
  std::string dir_path;
  std::string name_pattern;
  dev_t dev;
  ino_t ino;
  file_claim claim;  // on the file found last, until the runner searches again
};

// A name whose claim failed while a regular file still stands under it is held by another
// runner (rather than gone): the runner hears of it.
bool note_if_held(ffblk& blk, int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  blk.ff_skipped.emplace_back(name);
  return true;
}

// Whether the pass's path still names the directory it reads.
bool still_named(const dir_pass& pass) {
  struct stat st;
  return ::stat(pass.dir_path.c_str(), &st) == 0 && st.st_dev == pass.dev && st.st_ino == pass.ino;
}

// Reads on to the next regular file whose name matches. `recheck`: the entries may have been
// read from the directory before other programs ran, so each match is looked up again and one
// that is gone is skipped.
int next_match(ffblk& blk, bool recheck, pass_report* report) {
  blk.ff_skipped.clear();
  auto* pass = dynamic_cast<dir_pass*>(blk.ff_reserved.get());
  if (pass == nullptr) {
    blk.ff_reserved.reset();
    return -1;
  }
  pass->claim.release();  // the sequence of the file found last has ended
  if (recheck && !still_named(*pass)) {
    blk.ff_reserved.reset();
    return -1;
  }
  const std::string_view name_pattern = pass->name_pattern;
  bool doubtful = false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(pass->dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and the "." and ".." entries
    std::size_t length = std::strlen(name);
    if (!name_matches(name_pattern, std::string_view(name, length))) continue;
    unsigned char type = entry->d_type;
    if (type != DT_REG || recheck) {
      if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
      // Follows a symbolic link: one to a regular file counts, a dangling one does not.
      struct stat st {};
      const bool known = fstatat(dirfd(pass->dir), name, &st, 0) == 0;
      if (!known || !S_ISREG(st.st_mode)) {
        // A link's target may become a file without any change to this directory; a real
        // directory cannot, and a file that went away is a change of its own.
        if (type == DT_LNK || (type == DT_UNKNOWN && !(known && S_ISDIR(st.st_mode))))
          doubtful = true;
        continue;
      }
    }
    // Another runner's file, or gone since the directory was read: passed over. A held file may
    // be let go without any change to the directory, so "nothing found" is then in doubt too.
    if (!pass->claim.take(dirfd(pass->dir), name)) {
      if (note_if_held(blk, dirfd(pass->dir), name)) doubtful = true;
      continue;
    }
    blk.ff_unclaimed = pass->claim.trouble();
    blk.ff_name.assign(name, length);
    blk.ff_attrib = 0;
    return 0;
  }
  if (report != nullptr) {
    report->whole = errno == 0;
    report->doubtful = doubtful;
    report->dev = pass->dev;
    report->ino = pass->ino;
  }
  blk.ff_reserved.reset();  // closes the directory
  return -1;
}

}  // namespace

int findfirst(const char* pattern, ffblk& blk, int /*attrib*/, pass_report* report) {
  blk.ff_reserved.reset();
  blk.ff_name.clear();
  blk.ff_error = 0;
  blk.ff_skipped.clear();
  pattern_parts parts = split_pattern(pattern != nullptr ? pattern : "");
  blk.ff_dir = parts.dir;
  if (parts.name.empty()) return -1;
  DIR* opened = opendir(parts.dir.c_str());
  if (opened == nullptr) {
    blk.ff_error = errno;
    return -1;
  }
  struct stat st;
  if (fstat(dirfd(opened), &st) != 0) {
    blk.ff_error = errno;
    closedir(opened);
    return -1;
  }
  blk.ff_reserved = std::make_unique<dir_pass>(opened, std::move(parts.dir), parts.name, st);
  return next_match(blk, false, report);
}

int findnext(ffblk& blk) { return next_match(blk, true, nullptr); }

}  // namespace platform::posix
