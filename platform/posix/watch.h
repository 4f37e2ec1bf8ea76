// The runner's search and pause on a POSIX host, aware of changes: on a local file system the
// searched directory is watched (inotify), so a poll after one that found nothing answers "no
// match" without reading an unchanged directory again, and a pause ends early when a matching
// file arrives. Everything the search reports is what a full pass would report at that moment;
// only the cost and the moment of the polls change.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/dos.h"

namespace platform::posix {

// Whether the search may watch: `automatic` where the file system reports changes reliably,
// `off` never (every poll reads the directory). KOV_WATCH=off in the environment picks `off`.
enum class watch_mode { automatic, off };
watch_mode watch_mode_from_environment();

// Whether changes to a directory on a file system of this type (statfs f_type) are reported by
// the kernel: local disk and memory file systems are, network and FUSE ones are not.
bool reports_changes(long fs_type);

// The keyboard as a wait sees it: the terminal to wait on (-1: none) and ESC's code when ESC is
// among the keys waiting, else -1 (the keys before it may be taken; reading may take bytes from
// `fd` into a buffer).
struct key_wake {
  int fd = -1;
  std::function<int()> waiting_key;
};

class watched_search {
 public:
  explicit watched_search(watch_mode mode);
  ~watched_search();
  watched_search(const watched_search&) = delete;
  watched_search& operator=(const watched_search&) = delete;

  // As posix::findfirst / findnext.
  int findfirst(const char* pattern, ffblk& blk, int attrib);
  int findnext(ffblk& blk);

  // The DOS sleep. The runner's poll is: search; on a match the enable delay, then the
  // commands; then the pause. So the sleep after a search that found nothing, and the second
  // sleep after one that found a file, are the pause; every other sleep (the enable delay, the
  // waits before the first poll) lasts exactly `seconds`, unless ESC is waiting.
  //
  // The pause lasts `seconds` unless a file matching the pattern is created in or moved into
  // the directory (or the event queue overflowed) after the last full read began, or ESC is
  // waiting: then it ends at once. An arrival ends one pause, and the pause after the end of
  // the pass under way, so that a new pass (which sees the file) starts at once. A pause of 0 after
  // a poll that found nothing in an unchanged, watched directory waits for the next change or key,
  // or until the path names another directory (looked at once a second); otherwise it returns at
  // once.
  void sleep(unsigned short seconds, const key_wake& keys);

  // Passes that read the directory, and polls answered without reading it.
  unsigned long full_reads() const { return full_reads_; }
  unsigned long answered_unread() const { return answered_unread_; }
  // Whether the directory of the last findfirst is watched now.
  bool watching() const { return wd_ >= 0; }

 private:
  enum class next_sleep { plain, enable_delay, pause };

  void drop_watch();
  bool watch(const std::string& dir, const struct stat& st);
  void drain();
  bool names_watched_directory() const;
  void pause(unsigned short seconds, const key_wake& keys);

  watch_mode mode_;
  int inotify_fd_ = -1;
  int wd_ = -1;       // the watch on the directory, -1: none
  std::string dir_;   // the directory it watches, as the pattern names it
  std::string name_;  // the name part of the last full pass's pattern
  dev_t dev_ = 0;     // what dir_ named when the watch was set
  ino_t ino_ = 0;
  std::string unwatchable_dir_;  // the directory last found not to be watchable
  dev_t unwatchable_dev_ = 0;
  ino_t unwatchable_ino_ = 0;
  bool unchanged_ = false;  // the last full pass found nothing, and nothing changed since
  bool arrival_ = false;    // a matching name came in after the last full read began
  bool unserved_ = false;   // a pause ended for one, and no full read has begun since
  bool keyboard_gone_ = false;
  next_sleep next_ = next_sleep::plain;
  unsigned long full_reads_ = 0;
  unsigned long answered_unread_ = 0;
};

// The search of this process, set up from the environment on first use.
watched_search& host_search();

}  // namespace platform::posix
