// The runner's search and pause on a POSIX host, aware of changes: where the host's change source
// can watch the searched directory, a pass takes the matching names kept from its events instead
// of reading the directory, and a pause ends early when a matching file arrives. Everything the
// search reports is what a full pass would report at that moment; only the cost and the moment of
// the polls change. The change source (inotify on Linux) is the only part each system supplies.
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

// One thing a change source heard about the directory it watches.
struct change {
  enum class kind {
    entered,   // `name` was created in it or moved into it
    left,      // `name` was removed from it or moved out of it
    touched,   // `name`'s attributes changed
    lost,      // changes were lost (the source's queue overflowed)
    replaced,  // the directory itself left its path, or is no longer watched
  };
  kind what = kind::touched;
  const char* name = nullptr;  // entered, left, touched: the entry's name, NUL-terminated
  bool directory = false;      // entered: the entry is a directory
};

// Where a change source delivers what it heard, one change at a time, in the order heard.
class change_sink {
 public:
  virtual void take(const change& c) = 0;

 protected:
  ~change_sink() = default;
};

// What a host supplies to watch one directory at a time.
class change_source {
 public:
  virtual ~change_source() = default;
  // Watches the directory open as `fd`, which the path `dir` names and `st` describes (the same
  // directory): true when its changes will be heard. False where the file system does not report
  // every change, or the host has no room for another watch. Any earlier watch is dropped first.
  virtual bool watch(int fd, const std::string& dir, const struct stat& st) = 0;
  // Stops watching; changes already heard but not drained are not delivered.
  virtual void drop() = 0;
  // Whether a directory is watched now (a watch the host removed is not).
  virtual bool watching() const = 0;
  // Delivers every change that came in since the last drain, without waiting.
  virtual void drain(change_sink& sink) = 0;
  // The descriptor that is readable when a change has come in (-1: none), for the pause.
  virtual int descriptor() const = 0;
};

// The host's change source; each system supplies its own.
std::unique_ptr<change_source> host_change_source();

class watched_search final : private change_sink {
 public:
  explicit watched_search(watch_mode mode);
  watched_search(watch_mode mode, std::unique_ptr<change_source> source);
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
  // Otherwise 0 returns at once. What each change means for the pause is watch_state's; the
  // change source supplies the events.
  void pause(unsigned short seconds, key_waits& keys);

  // Reads of the whole directory, and passes that took the kept names instead.
  unsigned long full_reads() const { return full_reads_; }
  unsigned long kept_passes() const { return kept_passes_; }
  // How many names are kept now.
  std::size_t kept_names() const { return names_ ? names_->size() : 0; }
  // Whether the directory of the last findfirst is watched now.
  bool watching() const { return source_->watching(); }

 private:
  int first_pass(const char* pattern, ffblk& blk, int attrib);
  void drop_watch();
  int watch(const std::string& dir, const struct stat& st, bool& could_open);
  void drain();
  void take(const change& c) override;
  void look_up(const char* name, bool went);
  void give_up_keeping();
  bool names_watched_directory() const;
  int end_of_poll(int result, const pass_report& report, const ffblk& blk);
  class pause_source;

  watch_mode mode_;
  std::unique_ptr<change_source> source_;
  std::string dir_;                  // the directory it watches, as the pattern names it
  std::string name_;                 // the name part of the pattern whose names are kept
  std::shared_ptr<name_set> names_;  // null while the events leave a doubt
  std::string unwatchable_dir_;      // the directory last found not to be watchable
  dev_t unwatchable_dev_ = 0;
  ino_t unwatchable_ino_ = 0;
  watch_state state_;              // what the changes heard mean for the next pass and pause
  bool missing_ = false;           // the last findfirst found no directory to read
  int drain_dir_fd_ = -1;          // the watched directory, open while a drain looks names up
  std::uint64_t pass_end_ = 0;     // the place of the last kept name the pass under way looks at
  std::string full_reads_reason_;  // why the names are no longer kept, until the runner hears it
  unsigned long full_reads_ = 0;
  unsigned long kept_passes_ = 0;
};

// The search of this process, set up from the environment on first use.
watched_search& host_search();

}  // namespace platform::posix
