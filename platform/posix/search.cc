#include "platform/posix/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/name_match.h"

namespace platform::posix {

namespace {

// One pass: the open directory read entry by entry, or the names its watch keeps; the path it was
// opened by and what that path named then, and the name part of the pattern.
struct dir_pass final : find_state {
  dir_pass(DIR* opened, std::string path, std::string_view name, const struct stat& st)
      : dir(opened),
        fd(dirfd(opened)),
        dir_path(std::move(path)),
        name_pattern(name),
        dev(st.st_dev),
        ino(st.st_ino) {}
  dir_pass(std::shared_ptr<const name_set> names, int opened, std::string path,
           std::string_view name)
      : kept(std::move(names)),
        fd(opened),
        dir_path(std::move(path)),
        name_pattern(name),
        dev(kept->dev()),
        ino(kept->ino()) {}
  ~dir_pass() override {
    if (dir != nullptr)
      closedir(dir);
    else
      close(fd);
  }
  dir_pass(const dir_pass&) = delete;
  dir_pass& operator=(const dir_pass&) = delete;

  // The next name to look at and its type as the directory tells it (DT_UNKNOWN: untold);
  // nullptr when none is left, with errno set when the read broke off.
  const char* next_name(unsigned char& type) {
    if (kept != nullptr) {
      errno = 0;
      place = kept->next_after(place, kept_name);
      type = DT_UNKNOWN;  // what stands under a kept name is looked up
      return place != 0 ? kept_name.c_str() : nullptr;
    }
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return nullptr;
    type = entry->d_type;
    return entry->d_name;
  }

  DIR* dir = nullptr;
  std::shared_ptr<const name_set> kept;
  std::uint64_t place = 0;  // of the kept name looked at last
  std::string kept_name;
  int fd;
  std::string dir_path;
  std::string name_pattern;
  dev_t dev;
  ino_t ino;
};

// Whether the pass's path still names the directory it reads.
bool still_named(const dir_pass& pass) {
  struct stat st;
  return ::stat(pass.dir_path.c_str(), &st) == 0 && st.st_dev == pass.dev && st.st_ino == pass.ino;
}

// Reads on to the next regular file whose name matches. `recheck`: the entries may have been
// read from the directory before other programs ran, so each match is looked up again and one
// that is gone is skipped.
int next_match(ffblk& blk, bool recheck, pass_report* report) {
  auto* pass = dynamic_cast<dir_pass*>(blk.ff_reserved.get());
  if (pass == nullptr) {
    blk.ff_reserved.reset();
    return -1;
  }
  if (recheck && !still_named(*pass)) {
    blk.ff_reserved.reset();
    return -1;
  }
  const std::string_view name_pattern = pass->name_pattern;
  bool doubtful = false;
  for (;;) {
    unsigned char type = DT_UNKNOWN;
    const char* name = pass->next_name(type);
    if (name == nullptr) break;
    if (name[0] == '.') continue;  // hidden, and the "." and ".." entries
    std::size_t length = std::strlen(name);
    if (!name_matches(name_pattern, std::string_view(name, length))) continue;
    if (type != DT_REG || recheck) {
      if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
      // Follows a symbolic link: one to a regular file counts, a dangling one does not.
      struct stat st {};
      const bool known = fstatat(pass->fd, name, &st, 0) == 0;
      if (!known || !S_ISREG(st.st_mode)) {
        // A link's target may become a file without any change to this directory; a real
        // directory cannot, and a file that went away is a change of its own.
        if (type == DT_LNK || (type == DT_UNKNOWN && !(known && S_ISDIR(st.st_mode))))
          doubtful = true;
        continue;
      }
    }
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

// A new pass begins: what the last one left in `blk` is cleared (a pass still open is closed).
void begin_pass(ffblk& blk, const std::string& dir) {
  blk.ff_reserved.reset();
  blk.ff_name.clear();
  blk.ff_error = 0;
  blk.ff_dir = dir;
}

}  // namespace

int findfirst(const char* pattern, ffblk& blk, int /*attrib*/, pass_report* report) {
  pattern_parts parts = split_pattern(pattern != nullptr ? pattern : "");
  begin_pass(blk, parts.dir);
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

int findfirst(std::shared_ptr<const name_set> names, const std::string& dir,
              std::string_view name_pattern, ffblk& blk, pass_report* report) {
  begin_pass(blk, dir);
  if (name_pattern.empty()) return -1;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != names->dev() || st.st_ino != names->ino()) {
    if (fd >= 0) close(fd);
    if (report != nullptr) *report = pass_report{};  // not whole: the names are in doubt
    return -1;
  }
  blk.ff_reserved = std::make_unique<dir_pass>(std::move(names), fd, dir, name_pattern);
  // The caller has just looked at what the path names; each kept name is looked up (its type
  // is untold), as the later matches of a full pass are.
  return next_match(blk, false, report);
}

int findnext(ffblk& blk, pass_report* report) { return next_match(blk, true, report); }

int pass_directory(const ffblk& blk) {
  const auto* pass = dynamic_cast<const dir_pass*>(blk.ff_reserved.get());
  return pass != nullptr ? pass->fd : -1;
}

bool name_set::read_all(int dir_fd, std::string_view pattern) {
  const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    // A directory cannot become a file without events that say so.
    if (entry->d_name[0] == '.' || entry->d_type == DT_DIR) continue;
    const std::string_view name(entry->d_name);
    if (name_matches(pattern, name)) add(name);
  }
  const bool whole = errno == 0;
  closedir(dir);
  return whole;
}

void name_set::add(std::string_view name) {
  if (place_of_.contains(name)) return;
  auto at = by_place_.emplace_hint(by_place_.end(), ++last_, std::string(name));
  place_of_.emplace(at->second, last_);
}

void name_set::remove(std::string_view name) {
  auto it = place_of_.find(name);
  if (it == place_of_.end()) return;
  const std::uint64_t place = it->second;
  place_of_.erase(it);
  by_place_.erase(place);
}

std::uint64_t name_set::next_after(std::uint64_t place, std::string& name) const {
  auto it = by_place_.upper_bound(place);
  if (it == by_place_.end()) return 0;
  name = it->second;
  return it->first;
}

}  // namespace platform::posix
