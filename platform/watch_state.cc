#include "platform/watch_state.h"

namespace platform {

void watch_state::pass_begins() {
  found_ = 0;
  held_ = false;
  ended_empty_ = watched_ = sure_ = missing_ = false;
  // Every pause from now on waits for what comes after this pass's read began.
  arrival_ = changed_ = false;
}

void watch_state::found() {
  ++found_;
  ended_empty_ = false;
}

void watch_state::not_taken(bool held) {
  if (found_ > 0) --found_;
  held_ = held_ || held;
}

void watch_state::pass_ended(const pass_end& end) {
  // A file left in place is found again by the next pass, so only a pass that took nothing
  // proves anything about the next one.
  ended_empty_ = found_ == 0;
  watched_ = end.watched;
  sure_ = end.whole && !end.doubtful && !held_;
  missing_ = end.missing;
  if (end.unseen_arrival) arrival_ = true;
  changed_ = false;
}

void watch_state::heard(watch_change change) {
  changed_ = true;
  switch (change) {
    case watch_change::other:
    case watch_change::departure:
      break;
    case watch_change::replaced:
      // What the path names now may hold matching files no pass has seen.
      watched_ = false;
      arrival_ = true;
      break;
    case watch_change::arrival:
    case watch_change::lost:
      arrival_ = true;
      break;
  }
}

bool watch_state::answer_stands() const { return ended_empty_ && watched_ && sure_ && !arrival_; }

bool watch_state::held_back() const { return ended_empty_ && watched_ && !sure_; }

pause_plan watch_state::plan(unsigned short seconds, bool listening) const {
  using kind = pause_plan::kind;
  if (seconds > 0) return {kind::timed, seconds, listening};
  // After a file found the next poll goes on with the pass at once.
  if (!ended_empty_) return {};
  // Nothing can be found until the directory can be read, which nothing tells.
  if (missing_) return {kind::a_second, 1, false};
  if (!watched_ || !listening) {
    if (rules_.unwatched_pause_of_0_waits_a_second) return {kind::a_second, 1, false};
    return {};
  }
  if (arrival_ || changed_) return {};  // the next poll may see something new
  if (sure_) return {kind::for_change, 0, true};
  return {kind::a_second, 1, true};
}

bool watch_state::ends(const pause_plan& plan) {
  using kind = pause_plan::kind;
  switch (plan.what) {
    case kind::none:
      return true;
    case kind::timed:
      if (!arrival_) return false;
      // One pause ends for an arrival, unless every pause until the next pass is to.
      if (!rules_.arrival_ends_every_pause_until_a_pass) arrival_ = false;
      return true;
    case kind::for_change:
      return changed_ || arrival_;
    case kind::a_second:
      return plan.ends_for_changes && (changed_ || arrival_);
  }
  return true;
}

void pause(watch_state& state, pause_host& host, unsigned short seconds) {
  host.take_changes();
  const pause_plan plan = state.plan(seconds, host.listening());
  if (plan.what == pause_plan::kind::none) return;
  host.before_waiting();
  const bool open_ended = plan.what == pause_plan::kind::for_change;
  const long long deadline = host.now_ms() + 1000LL * plan.seconds;
  for (;;) {
    if (state.ends(plan)) return;
    const long long now = host.now_ms();
    if (!open_ended && now >= deadline) return;
    // Waiting for a change, the path is looked at once a second: a parent renamed or a link
    // pointed elsewhere tells the watched directory nothing.
    const long long left = open_ended ? 1000 : deadline - now;
    const pause_host::wake woke = host.wait(left, plan.ends_for_changes && host.listening());
    switch (woke) {
      case pause_host::wake::esc:
        return;
      case pause_host::wake::failed:
        // Waiting fails for good: the rest of the time passes without it.
        if (!open_ended) host.sleep_ms(deadline - host.now_ms());
        return;
      case pause_host::wake::changes:
        host.take_changes();
        break;
      case pause_host::wake::key:
        break;
      case pause_host::wake::timeout:
        if (open_ended && !host.names_watched_directory()) return;
        break;
    }
  }
}

}  // namespace platform
