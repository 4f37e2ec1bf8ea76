// The runner's search and pause on a POSIX host, aware of changes: on a local file system the
// searched directory is watched (inotify), so a pass takes the matching names kept from its
// events instead of reading the directory, and a pause ends early when a matching file arrives.
// Everything the search reports is what a full pass would report at that moment; only the cost
// and the moment of the polls change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/dos.h"
#include "platform/posix/search.h"
#include "platform/posix/waits.h"
#include "platform/watch_state.h"

namespace platform::posix {

// Whether the search may watch: `automatic` where the file system reports changes reliably,
// `off` never (every poll reads the directory). KOV_WATCH=off in the environment picks `off`.
enum class watch_mode { automatic, off };
watch_mode watch_mode_from_environment();

// Whether changes to a directory on a file system of this type (statfs f_type) are reported by
// the kernel: local disk and memory file systems are, network and FUSE ones are not.
bool reports_changes(long fs_type);

class watched_search {
 public:
  explicit watched_search(watch_mode mode);
  ~watched_search();
  watched_search(const watched_search&) = delete;
  watched_search& operator=(const watched_search&) = delete;

  // As posix::findfirst / findnext. On a watched directory the first pass reads it in full and
  // keeps the names that match; later passes take those names, kept up to date from the
  // directory's events, without reading it again. A full read happens again after the event
  // queue overflowed, when the path names another directory or the watch is lost, or for
  // another pattern. A pass over the kept names takes those kept when it began: the names that
  // come in meanwhile wait for the next pass, so that each pass ends however many arrive. Where
  // there is no memory for more names, they are no longer kept: every pass from then on reads
  // the directory (take_full_reads_reason says why, once).
  int findfirst(const char* pattern, ffblk& blk, int attrib);
  int findnext(ffblk& blk);
  // Why the names are no longer kept, once after they were given up; empty otherwise.
  std::string take_full_reads_reason() { return std::exchange(full_reads_reason_, {}); }
  // The runner did not take the file found last: another runner holds it (`held`: it may be let
  // go of without any event, so a pass that took nothing proves nothing lasting), or it is gone.
  void not_taken(bool held) { state_.not_taken(held); }

  // The pause at the end of a poll: `seconds` unless a file matching the pattern is created in
  // or moved into the directory (or the event queue overflowed, or the directory left its
  // path) since the last pass began, or ESC is waiting: then it ends at once. An arrival ends one
  // pause. A pause of 0 after a pass that found nothing on a watched directory waits for the next
  // change or key, or until the path names another directory (looked at once a second); where a
  // change could come without an event (a matching link whose target may appear, a file another
  // runner holds) or the directory is missing or cannot be read, it waits a second at most.
  // Otherwise 0 returns at once. What each change means for the pause is watch_state's; this
  // supplies the events.
  void pause(unsigned short seconds, key_waits& keys);

  // Reads of the whole directory, and passes that took the kept names instead.
  unsigned long full_reads() const { return full_reads_; }
  unsigned long kept_passes() const { return kept_passes_; }
  // How many names are kept now.
  std::size_t kept_names() const { return names_ ? names_->size() : 0; }
  // Whether the directory of the last findfirst is watched now.
  bool watching() const { return wd_ >= 0; }

 private:
  int first_pass(const char* pattern, ffblk& blk, int attrib);
  void drop_watch();
  int watch(const std::string& dir, const struct stat& st, bool& could_open);
  void drain();
  void drain_events(int& dir_fd);
  void look_up(const char* name, bool went, int& dir_fd);
  void give_up_keeping();
  bool names_watched_directory() const;
  int end_of_poll(int result, const pass_report& report, const ffblk& blk);
  class pause_source;

  watch_mode mode_;
  int inotify_fd_ = -1;
  int wd_ = -1;                      // the watch on the directory, -1: none
  std::string dir_;                  // the directory it watches, as the pattern names it
  std::string name_;                 // the name part of the pattern whose names are kept
  std::shared_ptr<name_set> names_;  // null while the events leave a doubt
  std::string unwatchable_dir_;      // the directory last found not to be watchable
  dev_t unwatchable_dev_ = 0;
  ino_t unwatchable_ino_ = 0;
  watch_state state_;              // what the changes heard mean for the next pass and pause
  bool missing_ = false;           // the last findfirst found no directory to read
  std::uint64_t pass_end_ = 0;     // the place of the last kept name the pass under way looks at
  std::string full_reads_reason_;  // why the names are no longer kept, until the runner hears it
  unsigned long full_reads_ = 0;
  unsigned long kept_passes_ = 0;
};

// The search of this process, set up from the environment on first use.
watched_search& host_search();

}  // namespace platform::posix
