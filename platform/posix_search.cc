#include "platform/posix_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/claim.h"
#include "platform/name_match.h"

namespace platform::posix {

namespace {

// One pass: the open directory, read entry by entry, and the name part of the pattern.
struct dir_pass final : find_state {
  explicit dir_pass(DIR* opened, std::string_view name) : dir(opened), name_pattern(name) {}
  ~dir_pass() override { closedir(dir); }
  dir_pass(const dir_pass&) = delete;
  dir_pass& operator=(const dir_pass&) = delete;

  DIR* dir;
  std::string name_pattern;
  file_claim claim;  // on the file found last, until the runner searches again
};

// A name whose claim failed while a regular file still stands under it is held by another
// runner (rather than gone): the runner hears of it.
void note_if_held(ffblk& blk, int dir_fd, const char* name) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) blk.ff_skipped.emplace_back(name);
}

// Reads on to the next regular file whose name matches. `recheck`: the entries may have been
// read from the directory before other programs ran, so each match is looked up again and one
// that is gone is skipped.
int next_match(ffblk& blk, bool recheck) {
  blk.ff_skipped.clear();
  auto* pass = dynamic_cast<dir_pass*>(blk.ff_reserved.get());
  if (pass == nullptr) {
    blk.ff_reserved.reset();
    return -1;
  }
  pass->claim.release();  // the sequence of the file found last has ended
  const std::string_view name_pattern = pass->name_pattern;
  while (const dirent* entry = readdir(pass->dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // hidden, and the "." and ".." entries
    std::size_t length = std::strlen(name);
    if (!name_matches(name_pattern, std::string_view(name, length))) continue;
    unsigned char type = entry->d_type;
    if (type != DT_REG || recheck) {
      if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
      // Follows a symbolic link: one to a regular file counts, a dangling one does not.
      struct stat st;
      if (fstatat(dirfd(pass->dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    // Another runner's file, or gone since the directory was read: passed over.
    if (!pass->claim.take(dirfd(pass->dir), name)) {
      note_if_held(blk, dirfd(pass->dir), name);
      continue;
    }
    if (length >= sizeof blk.ff_name) length = sizeof blk.ff_name - 1;  // NAME_MAX is 255
    std::memcpy(blk.ff_name, name, length);
    blk.ff_name[length] = '\0';
    blk.ff_attrib = 0;
    return 0;
  }
  blk.ff_reserved.reset();  // closes the directory
  return -1;
}

}  // namespace

int findfirst(const char* pattern, ffblk& blk, int /*attrib*/) {
  blk.ff_reserved.reset();
  blk.ff_name[0] = '\0';
  blk.ff_error = 0;
  blk.ff_skipped.clear();
  std::string_view whole = pattern != nullptr ? pattern : "";
  std::string dir = ".";
  std::string_view name = whole;
  if (auto slash = whole.rfind('/'); slash != std::string_view::npos) {
    dir = slash == 0 ? "/" : std::string(whole.substr(0, slash));
    name = whole.substr(slash + 1);
  }
  blk.ff_dir = dir;
  if (name.empty()) return -1;
  DIR* opened = opendir(dir.c_str());
  if (opened == nullptr) {
    blk.ff_error = errno;
    return -1;
  }
  blk.ff_reserved = std::make_unique<dir_pass>(opened, name);
  return next_match(blk, false);
}

int findnext(ffblk& blk) { return next_match(blk, true); }

}  // namespace platform::posix
