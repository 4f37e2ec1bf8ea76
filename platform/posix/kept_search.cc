#include "platform/posix/kept_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "platform/name_match.h"
#include "platform/posix/linux/safe_path.h"
#include "platform/posix/search.h"

namespace platform::posix {

watch_mode watch_mode_from_environment() {
  const char* v = std::getenv("KOV_WATCH");
  return v != nullptr && std::string_view(v) == "off" ? watch_mode::off : watch_mode::automatic;
}

watched_search::watched_search(watch_mode mode) : watched_search(mode, host_change_source()) {}

watched_search::watched_search(watch_mode mode, std::unique_ptr<change_source> source)
    : mode_(mode), source_(std::move(source)) {}

watched_search::~watched_search() = default;

void watched_search::drop_watch() {
  source_->drop();
  names_.reset();
}

// Watches the directory `dir` names now, which `st` describes, and returns it open (-1: not
// watched; `could_open` says whether it could be opened at all). The watch is set on the very
// directory opened, so it cannot land on another one put there meanwhile.
int watched_search::watch(const std::string& dir, const struct stat& st, bool& could_open) {
  drop_watch();
  int fd = open_directory(dir, nullptr);  // a refused one is refused by the pass's own open
  could_open = fd >= 0;
  if (fd < 0) return -1;
  struct stat opened {};
  const bool same =
      fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
  if (!same || !source_->watch(fd, dir, st)) {  // not a local file system, or no room
    close(fd);
    return -1;
  }
  dir_ = dir;
  return fd;
}

// No more memory for the names: every pass reads the directory from now on, rather than end.
void watched_search::give_up_keeping() {
  drop_watch();
  mode_ = watch_mode::off;
  full_reads_reason_ = "there is no more memory to keep its matching names";
}

// Takes a change about the matching name `name` (`went`: it left) into the kept names, after
// looking at what stands under it now: the changes of one name need not tell it in the order
// they come (two entries swapped in one step give "came" then "went" under the same name), and
// any later change sends one more. A name that left and is there again goes last, as a new
// arrival. The watched directory is opened for the first name of a drain.
void watched_search::look_up(const char* name, bool went) {
  if (drain_dir_fd_ < 0) {
    drain_dir_fd_ = open_directory(dir_, nullptr);  // under the rule on links, as the pass opens it
    struct stat st {};
    if (drain_dir_fd_ < 0 || fstat(drain_dir_fd_, &st) != 0 || st.st_dev != names_->dev() ||
        st.st_ino != names_->ino()) {
      // The path names another directory now: the names are in doubt, the next pass reads.
      if (drain_dir_fd_ >= 0) close(drain_dir_fd_);
      drain_dir_fd_ = -1;
      names_.reset();
      state_.heard(watch_change::lost);
      return;
    }
  }
  struct stat st {};
  const bool gone = fstatat(drain_dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0
                        ? S_ISDIR(st.st_mode)
                        : errno == ENOENT || errno == ENOTDIR;
  // Anything else is kept, and looked up by the pass as every kept name is.
  if (gone || went) names_->remove(name);
  if (!gone && !names_->add(name)) give_up_keeping();
}

// Takes every change that has come in into the kept names. A lost change (the queue overflowed)
// or the directory going away leaves them in doubt: the next pass reads in full. Any change ends
// a wait for one; a matching name that came in (or a lost change, which may have been one) ends
// the pause.
void watched_search::drain() {
  source_->drain(*this);
  if (drain_dir_fd_ >= 0) close(drain_dir_fd_);
  drain_dir_fd_ = -1;
}

void watched_search::take(const change& c) {
  if (c.what == change::kind::lost || c.what == change::kind::replaced) {
    // Gone from its path, or from the host's sight: looked up again by the next pass.
    names_.reset();
    state_.heard(c.what == change::kind::lost ? watch_change::lost : watch_change::replaced);
    return;
  }
  const std::string_view name(c.name, std::strlen(c.name));
  // Hidden names are never found; other names wake a wait for a change all the same.
  if (name.empty() || name[0] == '.') return;
  if (!name_matches(name_, name)) {
    state_.heard(watch_change::other);
    return;
  }
  const bool came = c.what == change::kind::entered && !c.directory;
  state_.heard(came ? watch_change::arrival : watch_change::departure);
  if (names_ && c.what != change::kind::touched) look_up(c.name, c.what == change::kind::left);
}

// What the pass's end means for the next pass and the pause after it.
int watched_search::end_of_poll(int result, const pass_report& report, const ffblk& blk) {
  if (result == 0) {
    state_.found();
    return 0;
  }
  pass_end end;
  end.watched = names_ != nullptr && source_->watching();
  end.whole = report.whole;
  end.doubtful = report.doubtful;
  // A directory that cannot be read: nothing can be found until it can, which no event tells.
  end.missing = missing_ || blk.ff_error != 0;
  // Names that came in during a kept pass wait for the next one.
  end.unseen_arrival = names_ != nullptr && names_->last_place() > pass_end_;
  state_.pass_ended(end);
  return result;
}

int watched_search::findfirst(const char* pattern, ffblk& blk, int attrib) {
  blk.ff_reserved.reset();  // the last pass is over: no pass holds the kept names now
  return first_pass(pattern, blk, attrib);
}

int watched_search::first_pass(const char* pattern, ffblk& blk, int attrib) {
  const pattern_parts parts = split_pattern(pattern != nullptr ? pattern : "");
  struct stat st {};
  state_.pass_begins();  // what came in before this pass is seen by it
  pass_end_ = std::numeric_limits<std::uint64_t>::max();  // until a kept pass begins
  const bool is_dir = stat(parts.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  missing_ = !parts.name.empty() && !is_dir;
  if (mode_ == watch_mode::off || parts.name.empty() || !is_dir) {
    // Nothing to watch: the pass as it always is (which fails for a missing directory).
    drop_watch();
    pass_report report;
    const int r = posix::findfirst(pattern, blk, attrib, &report);
    if (!parts.name.empty()) ++full_reads_;
    return end_of_poll(r, report, blk);
  }
  drain();
  if (mode_ == watch_mode::off) return first_pass(pattern, blk, attrib);  // no room for names
  const bool same_directory = source_->watching() && names_ != nullptr &&
                              st.st_dev == names_->dev() && st.st_ino == names_->ino() &&
                              parts.dir == dir_;
  if (!same_directory || parts.name != name_) {
    // A directory that could not be watched is not tried again while the path names it: on a
    // network file system each try would cost round trips on every poll.
    const bool tried = st.st_dev == unwatchable_dev_ && st.st_ino == unwatchable_ino_ &&
                       parts.dir == unwatchable_dir_;
    bool opened = false;
    const int fd = tried ? -1 : watch(parts.dir, st, opened);
    if (fd >= 0) {
      // The watch is set before the read: a change the read may have missed is in the events
      // taken after it, and each name an event is about is looked up after it.
      name_ = parts.name;
      names_ = std::make_shared<name_set>(st.st_dev, st.st_ino);
      ++full_reads_;
      const name_set::read_end end = names_->read_all(fd, name_);
      close(fd);
      if (end == name_set::read_end::no_room) {
        names_.reset();  // its room given back before the pass reads
        give_up_keeping();
        return first_pass(pattern, blk, attrib);
      }
      if (end != name_set::read_end::whole) names_.reset();
      drain();
      if (mode_ == watch_mode::off) return first_pass(pattern, blk, attrib);
    } else if (!tried && opened) {
      // (One that could not be opened, for its rights, is tried again: it may be read later.)
      unwatchable_dir_ = parts.dir;
      unwatchable_dev_ = st.st_dev;
      unwatchable_ino_ = st.st_ino;
    }
    if (names_ == nullptr) {
      // Not watched, or the read left a doubt: this pass reads the directory itself.
      drop_watch();
      pass_report report;
      ++full_reads_;
      return end_of_poll(posix::findfirst(pattern, blk, attrib, &report), report, blk);
    }
  }
  state_.pass_begins();  // every name that came in so far is kept, and this pass sees it
  if (names_.use_count() == 1) names_->compact();  // no pass over them is under way
  ++kept_passes_;
  pass_end_ = names_->last_place();
  pass_report report;
  return end_of_poll(posix::findfirst(names_, parts.dir, name_, blk, &report), report, blk);
}

int watched_search::findnext(ffblk& blk) {
  drain();  // a kept name that went is not looked up
  pass_report report;
  return end_of_poll(posix::findnext(blk, &report), report, blk);
}

bool watched_search::names_watched_directory() const {
  struct stat st {};
  return source_->watching() && names_ != nullptr && stat(dir_.c_str(), &st) == 0 &&
         st.st_dev == names_->dev() && st.st_ino == names_->ino();
}

// The change source as the pause's, with the keyboard's waits.
class watched_search::pause_source final : public pause_host {
 public:
  pause_source(watched_search& search, key_waits& keys) : search_(search), keys_(keys) {}

  long long now_ms() override { return posix::now_ms(); }
  // The poll's status line shows before the wait, as with a plain pause.
  void before_waiting() override { std::fflush(stdout); }
  wake wait(long long ms, bool changes) override {
    const change_source& source = *search_.source_;
    switch (keys_.wait(ms, changes && source.watching() ? source.descriptor() : -1)) {
      case key_waits::woke::ready:
        return wake::changes;
      case key_waits::woke::key:
        return wake::key;
      case key_waits::woke::esc:
        return wake::esc;
      case key_waits::woke::failed:
        return wake::failed;
      case key_waits::woke::timeout:
        break;
    }
    return wake::timeout;
  }
  void sleep_ms(long long ms) override { posix::sleep_ms(ms); }
  void take_changes() override { search_.drain(); }
  bool names_watched_directory() override { return search_.names_watched_directory(); }
  bool listening() override { return search_.source_->watching(); }

 private:
  watched_search& search_;
  key_waits& keys_;
};

void watched_search::pause(unsigned short seconds, key_waits& keys) {
  pause_source source(*this, keys);
  platform::pause(state_, source, seconds);
}

watched_search& host_search() {
  static watched_search search(watch_mode_from_environment());
  return search;
}

}  // namespace platform::posix
