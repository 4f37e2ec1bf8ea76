// The runner's search on a Windows host, aware of changes: on a local volume the searched folder
// is watched (ReadDirectoryChangesW), so a poll after one that found nothing answers "no match"
// without reading an unchanged folder again, and the pause between polls ends early when a
// matching file arrives. Everything the search reports is what a full read would report at that
// moment; only the cost and the moment of the polls change. Where the volume cannot be trusted
// to report changes (a network drive, a volume of unknown type, a watch Windows refuses) every
// poll reads the folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/watch_state.h"

namespace platform::win32 {

// What one change notice (its FILE_ACTION_* and the name it gives) means for a search whose name
// pattern is `pattern`. A name that may be an 8.3 short name (Windows may give either name of a
// file) counts as matching, since its long name is unknown.
enum class change {
  none,     // cannot alter what the search finds
  touch,    // may alter it: a matching name went away, or may have
  arrival,  // a matching name came in (created, renamed to, its attributes changed)
};
change change_of(unsigned long action, std::wstring_view name, std::string_view pattern);

// Whether the search may watch: KOV_WATCH=off in the environment says never (every poll reads).
bool watch_allowed_by_environment();

// A folder's identity: its volume and its file index there.
struct folder_id {
  unsigned long volume = 0;
  unsigned long long index = 0;
  friend bool operator==(const folder_id&, const folder_id&) = default;
};

class folder_watch {
 public:
  explicit folder_watch(bool allowed);
  ~folder_watch();
  folder_watch(const folder_watch&) = delete;
  folder_watch& operator=(const folder_watch&) = delete;

  // Before a pass over the folder `dir` for the name pattern `pattern`. true: the last pass of
  // that pattern over the folder `dir` still names read all of it and found nothing, and no change
  // that could alter that has come since its read began: this pass is "no match" without a read.
  // false: the pass reads the folder; the watch is set first (where the volume allows), so a
  // change during the read is not lost.
  bool unchanged(const std::string& dir, const std::string& pattern);
  // What the pass met: a file it reports; a matching file passed over because another runner
  // holds it (let go of without any change to the folder, so the pass proves nothing lasting).
  void found() { state_.found(); }
  void passed_over() { state_.not_taken(true); }
  // The runner did not take the file reported last: another runner holds it (`held`, which is
  // passed_over) or it is gone.
  void not_taken(bool held) { state_.not_taken(held); }
  // The pass is over; `whole`: every entry was read (no read error).
  void pass_ended(bool whole);

  // For the pause, which `state` plans. The event Windows signals when change notices are in
  // (nullptr: not watching); once it is signalled, drain() takes them.
  watch_state& state() { return state_; }
  HANDLE changes() const { return armed_ ? overlapped_.hEvent : nullptr; }
  void drain();
  // Whether a matching file arrived (or may have: notices were lost) since the last read began;
  // once true, it stays true until the next read begins, so every pause until then ends at once
  // (those after the other files of the pass under way, which cannot see the file, and the one
  // after it) and a new pass, which sees the file, starts at once.
  bool take_arrival();
  // Whether the next pass would answer "no match" unread, as far as the notices taken tell.
  bool idle() const { return state_.answer_stands() && armed_; }
  // Whether the last pass found nothing but files other runners hold: they may be let go without
  // any notice, so a pause of 0 waits a second at most rather than for a change.
  bool held_back() const { return state_.held_back() && armed_; }
  // Whether the path of the watched folder still names it (a parent renamed tells it nothing).
  bool names_watched_folder() const;

  // Passes that read the folder, and passes answered without reading it.
  unsigned long full_reads() const { return full_reads_; }
  unsigned long answered_unread() const { return answered_unread_; }
  bool watching() const { return armed_; }

 private:
  void watch(const std::string& dir, const folder_id& id);
  bool arm();
  void drop();

  bool allowed_;
  HANDLE folder_ = INVALID_HANDLE_VALUE;  // the watched folder, open for its notices
  OVERLAPPED overlapped_{};
  bool armed_ = false;  // a ReadDirectoryChangesW is outstanding on folder_
  std::vector<DWORD> buffer_;
  std::string dir_;              // the watched folder, as the pattern names it
  folder_id id_;                 // what dir_ named when the watch was set
  std::string pattern_;          // the name pattern of the last full read
  std::string remote_dir_;       // a folder found on a volume that is not watched
  std::string unwatchable_dir_;  // a local folder Windows would not watch ...
  folder_id unwatchable_id_;     // ... while the path names this one
  // What the notices mean for the next pass and the pause. An arrival ends every pause until a
  // read begins, as a pass that goes on cannot be told to see it; where nothing is watched (a
  // network folder, a missing one) a pause of 0 waits a second rather than read on at once.
  watch_state state_{watch_rules{true, true}};
  unsigned long full_reads_ = 0;
  unsigned long answered_unread_ = 0;
};

}  // namespace platform::win32
