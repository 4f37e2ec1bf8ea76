// What the runner's search and its pause make of a watched directory, on every host: a change
// source (inotify, ReadDirectoryChangesW, ...) says what it heard, the search says how each pass
// went, and this decides what the next pass may skip and how the pause at the end of a poll
// waits. No host call is made here; a host supplies the source and the wait itself (pause_host).
#pragma once

namespace platform {

// What a change source heard about the watched directory.
enum class watch_change {
  other,      // a change to a name no pass can find (one that does not match)
  departure,  // a matching name left, or changed in a way that may alter what a pass finds
  arrival,    // a matching name came in (or was changed into one a pass can find)
  lost,       // changes were lost (the queue overflowed): any of them may have been an arrival
  replaced,   // the directory went away from its path or from the source's sight: not watched
};

// Where the hosts' waits still differ, named so that each choice is made once, here.
struct watch_rules {
  // true: an arrival ends every pause until a pass reads again (those after the other files of
  // the pass under way, which cannot see it, and the one after the pass); false: the pause it
  // falls in, and the one after the pass if the pass did not look at it.
  bool arrival_ends_every_pause_until_a_pass = false;
  // true: a pause of 0 after a pass that found nothing in a directory not watched waits a
  // second at most (each look costs round trips on a network volume); false: polls on at once.
  bool unwatched_pause_of_0_waits_a_second = false;
};

// How a pass that found nothing more ended.
struct pass_end {
  bool watched = false;         // the directory's changes are heard, so what it holds is known
  bool whole = true;            // every entry was read
  bool doubtful = false;        // it passed over a name that may change unheard (a dangling link)
  bool missing = false;         // the directory could not be read at all
  bool unseen_arrival = false;  // a matching name came in that this pass did not look at
};

// How the pause at the end of a poll waits.
struct pause_plan {
  enum class kind {
    none,        // returns at once: the next poll has something to see
    timed,       // `seconds`, ended early by an arrival or ESC
    for_change,  // until a change, ESC, or the path naming another directory (looked at each
                 // second)
    a_second,    // a second at most, ended early by a change: one could come unheard
  };
  kind what = kind::none;
  unsigned seconds = 0;
  bool ends_for_changes = false;  // waits on the change source too
};

class watch_state {
 public:
  explicit watch_state(watch_rules rules = {}) : rules_(rules) {}

  // A pass begins reading (or answers from what the watch knows): what was heard before is
  // seen by it.
  void pass_begins();
  // The pass reported a file; the runner did not take the one reported last (`held`: another
  // runner holds it, and may let it go unheard).
  void found();
  void not_taken(bool held);
  // The pass found nothing more.
  void pass_ended(const pass_end& end);
  void heard(watch_change change);

  // Whether a pass now would answer what the last one did (nothing), as far as the changes
  // heard tell, so it may answer without a read.
  bool answer_stands() const;
  // Whether the last pass found nothing but files that may change unheard (held by another
  // runner, a doubtful name, a read cut short).
  bool held_back() const;

  // How a pause of `seconds` waits, with the source `listening` (it has a watch to wait on).
  pause_plan plan(unsigned short seconds, bool listening) const;
  // Whether what was heard ends a pause of `plan` now; an arrival that ends one is taken.
  bool ends(const pause_plan& plan);

 private:
  watch_rules rules_;
  unsigned found_ = 0;        // files the pass under way reported and the runner took
  bool held_ = false;         // ... and files it passed over because another runner holds them
  bool ended_empty_ = false;  // the last pass ended having found nothing it kept
  bool watched_ = false;      // ... in a directory whose changes are heard
  bool sure_ = false;         // ... and nothing it passed over can change unheard
  bool missing_ = false;      // ... or in no directory it could read
  bool arrival_ = false;      // a matching name came in since the last pass began
  bool changed_ = false;      // anything was heard since the last pass ended
};

// The host's side of a pause: its clock, its wait on the change source and the keyboard.
class pause_host {
 public:
  enum class wake {
    timeout,  // the time given passed (or the host looks again sooner, as it may)
    changes,  // the change source has news: take_changes() hands it to the state
    key,      // a key came in (not ESC, or not yet): the wait goes on
    esc,      // ESC is waiting at the keyboard
    failed,   // waiting on the source or keyboard fails for good
  };
  virtual ~pause_host() = default;
  virtual long long now_ms() = 0;  // a monotonic clock
  // Before a real wait: the poll's output is handed on.
  virtual void before_waiting() = 0;
  // Waits at most `ms` for a key, and for the change source when `changes`.
  virtual wake wait(long long ms, bool changes) = 0;
  virtual void sleep_ms(long long ms) = 0;
  virtual void take_changes() = 0;
  // Whether the watched directory's path still names it (a parent renamed tells it nothing).
  virtual bool names_watched_directory() = 0;
  virtual bool listening() = 0;
};

// The pause at the end of a poll, `seconds` at most, as `state` plans it.
void pause(watch_state& state, pause_host& host, unsigned short seconds);

}  // namespace platform
