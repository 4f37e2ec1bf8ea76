#include "platform/posix/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "platform/name_match.h"
#include "platform/posix/linux/safe_path.h"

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
        end_place(kept->last_place()),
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
      // The names that come in meanwhile wait for the next pass, which looks first at those
      // this one passed over: however many come, a file passed over is looked at again.
      return place != 0 && place <= end_place ? kept_name.c_str() : nullptr;
    }
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) return nullptr;
    type = entry->d_type;
    return entry->d_name;
  }

  DIR* dir = nullptr;
  std::shared_ptr<const name_set> kept;
  std::uint64_t end_place = 0;  // of the last name kept when the pass began
  std::uint64_t place = 0;      // of the kept name looked at last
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
        // directory cannot, and a file that went away is a change of its own. Where the type
        // is untold, a directory is looked at once more: it may be a link's.
        struct stat own {};
        if (type == DT_LNK ||
            (type == DT_UNKNOWN &&
             (!known || !S_ISDIR(st.st_mode) ||
              (fstatat(pass->fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)))))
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
  blk.ff_refusal.clear();
  blk.ff_dir = dir;
}

}  // namespace

int findfirst(const char* pattern, ffblk& blk, int /*attrib*/, pass_report* report) {
  pattern_parts parts = split_pattern(pattern != nullptr ? pattern : "");
  begin_pass(blk, parts.dir);
  if (parts.name.empty()) return -1;
  // Opened under the rule on links each time: the directory may be missing now and a link
  // planted in its place later.
  const int fd = open_directory(parts.dir, &blk.ff_refusal);
  DIR* opened = fd >= 0 ? fdopendir(fd) : nullptr;
  if (opened == nullptr) {
    blk.ff_error = errno;
    if (fd >= 0) close(fd);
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
  const int fd = open_directory(dir, &blk.ff_refusal);
  struct stat st {};
  if (fd < 0 && !blk.ff_refusal.empty()) blk.ff_error = errno;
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

namespace {

constexpr std::uint32_t gone = 0xFFFFFFFFu;  // an index slot whose name went
constexpr std::size_t first_block = 4096;
constexpr std::size_t largest_block = 65536;  // a block's unused end is small beside it
constexpr std::size_t longest_name = 0xFFFF;  // what a record's length holds

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

name_set::read_end name_set::read_all(int dir_fd, std::string_view pattern) {
  const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return read_end::broke_off;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return read_end::broke_off;
  }
  read_end end = read_end::whole;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) end = read_end::broke_off;
      break;
    }
    // A directory cannot become a file without events that say so.
    if (entry->d_name[0] == '.' || entry->d_type == DT_DIR) continue;
    const std::string_view name(entry->d_name);
    if (name_matches(pattern, name) && !add(name)) {
      end = read_end::no_room;
      break;
    }
  }
  closedir(dir);
  return end;
}

std::string_view name_set::record_name(const char* record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  return {record + 2, static_cast<std::size_t>(bytes[0]) | static_cast<std::size_t>(bytes[1]) << 8};
}

std::size_t name_set::slot_of(std::string_view name) const {
  if (index_.empty()) return 0;
  const std::size_t mask = index_.size() - 1;
  // The index always has free slots, which end every search.
  for (std::size_t i = hash_of(name) & mask;; i = (i + 1) & mask) {
    const std::uint32_t place = index_[i];
    if (place == 0) return index_.size();
    if (place != gone && record_name(by_place_[place - 1]) == name) return i;
  }
}

void name_set::index_place(std::uint32_t place, std::size_t hash) {
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  while (index_[i] != 0) i = (i + 1) & mask;
  index_[i] = place;
}

void name_set::rebuild_index(std::size_t slots) {
  std::vector<std::uint32_t> fresh(slots, 0);  // may throw; the index is as it was then
  index_.swap(fresh);
  gone_slots_ = 0;
  for (std::size_t i = 0; i < by_place_.size(); ++i)
    if (by_place_[i] != nullptr)
      index_place(static_cast<std::uint32_t>(i + 1), hash_of(record_name(by_place_[i])));
}

const char* name_set::store(std::string_view name) {
  const std::size_t need = name.size() + 2;
  if (blocks_.empty() || block_size_ - block_used_ < need) {
    const std::size_t size =
        std::max(need, blocks_.empty() ? first_block : std::min(block_size_ * 2, largest_block));
    blocks_.reserve(blocks_.size() + 1);  // may throw, before anything changed
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    block_size_ = size;
    block_used_ = 0;
  }
  char* record = blocks_.back().get() + block_used_;
  record[0] = static_cast<char>(name.size() & 0xFF);
  record[1] = static_cast<char>(name.size() >> 8);
  std::memcpy(record + 2, name.data(), name.size());
  block_used_ += need;
  return record;
}

bool name_set::add(std::string_view name) {
  if (name.size() > longest_name || by_place_.size() >= gone - 1) return false;
  if (contains(name)) return true;
  try {
    // At most three quarters of the slots taken, the gone ones included: a full index is made
    // anew, twice as large when the names kept fill half of it.
    if ((live_ + gone_slots_ + 1) * 4 > index_.size() * 3) {
      std::size_t slots = index_.empty() ? 16 : index_.size();
      while ((live_ + 1) * 2 > slots) slots *= 2;
      rebuild_index(slots);
    }
    // Half as much again, not twice: the places are most of what a name costs beside its bytes.
    if (by_place_.size() == by_place_.capacity())
      by_place_.reserve(std::max<std::size_t>(16, by_place_.size() + by_place_.size() / 2));
    by_place_.push_back(store(name));
  } catch (const std::bad_alloc&) {
    return false;
  }
  index_place(static_cast<std::uint32_t>(by_place_.size()), hash_of(name));
  ++live_;
  return true;
}

void name_set::remove(std::string_view name) {
  const std::size_t slot = slot_of(name);
  if (slot == index_.size()) return;
  by_place_[index_[slot] - 1] = nullptr;
  index_[slot] = gone;
  ++gone_slots_;
  --live_;
}

std::uint64_t name_set::next_after(std::uint64_t place, std::string& name) const {
  for (std::uint64_t i = place; i < by_place_.size(); ++i) {
    if (by_place_[i] == nullptr) continue;
    name.assign(record_name(by_place_[i]));
    return i + 1;
  }
  return 0;
}

void name_set::compact() {
  const std::size_t went = by_place_.size() - live_;
  if (went <= live_ || went < 64) return;  // the room of the names that went is not most of it
  name_set fresh(dev_, ino_);
  for (const char* record : by_place_)
    if (record != nullptr && !fresh.add(record_name(record))) return;
  *this = std::move(fresh);
}

}  // namespace platform::posix
