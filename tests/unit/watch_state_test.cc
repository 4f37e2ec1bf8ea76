// What the changes a source hears and the way each pass ends make of the next pass and of the
// pause at the end of a poll, from tables of event sequences; and the pause itself over a
// scripted host, whose clock moves only as its waits say.
#include "platform/watch_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using platform::pass_end;
using platform::pause_host;
using platform::pause_plan;
using platform::watch_change;
using platform::watch_rules;
using platform::watch_state;
using kind = pause_plan::kind;

// One step of what a runner's search tells the state.
struct step {
  // The tag selects which call run() makes. `end` is read for `ended` alone and `change` for
  // `heard` alone; the other steps leave both at their defaults.
  enum { begin, found, not_taken, not_taken_held, ended, heard } what;
  pass_end end{};
  watch_change change = watch_change::other;
};

step begins() { return {step::begin}; }
// A found file counts as taken unless a gone() or held() step follows it. So {begins(), found()}
// stands for a file taken, and {begins(), found(), held()} for one left where it was.
step found() { return {step::found}; }
step gone() { return {step::not_taken}; }
step held() { return {step::not_taken_held}; }
step ends(pass_end e) { return {step::ended, e}; }
step hears(watch_change c) { return {step::heard, {}, c}; }

// The flags are positional, so a change in the field order of pass_end would silently alter each
// constant. Against `watched`, the next three and `arrived_unseen` differ in one flag; `missing`
// differs in two, because it also clears the first.
constexpr pass_end watched{true, true, false, false, false};
constexpr pass_end unwatched{false, true, false, false, false};
constexpr pass_end cut_short{true, false, false, false, false};
constexpr pass_end doubtful{true, true, true, false, false};
constexpr pass_end missing{false, true, false, true, false};
constexpr pass_end arrived_unseen{true, true, false, false, true};

// Replays the steps in order on the caller's state and resets nothing itself. A test can therefore
// call it again to carry the same pass on, and a clean start needs either a new watch_state or a
// begins() step.
void run(watch_state& s, const std::vector<step>& steps) {
  for (const step& st : steps) {
    switch (st.what) {
      case step::begin:
        s.pass_begins();
        break;
      case step::found:
        s.found();
        break;
      case step::not_taken:
        s.not_taken(false);
        break;
      case step::not_taken_held:
        s.not_taken(true);
        break;
      case step::ended:
        s.pass_ended(st.end);
        break;
      case step::heard:
        s.heard(st.change);
        break;
    }
  }
}

// The two expectations are separate questions. After a watched, empty pass, another name changing
// leaves the answer standing, yet a pause of 0 does not wait, since something was heard after the
// pass ended.
struct plan_row {
  const char* label;
  std::vector<step> steps;
  bool answer_stands;  // the next pass may answer "nothing" without a read
  kind pause_of_0;     // how a pause of 0 then waits (the source listening)
};

TEST(watch_state, a_pause_of_0_waits_only_where_the_next_poll_would_find_what_the_last_did) {
  // The place of a heard change in the sequence matters as much as its kind. A departure before
  // ends(watched) still gives for_change, while the same departure after it gives none.
  const plan_row rows[] = {
      {"nothing found, watched", {begins(), ends(watched)}, true, kind::for_change},
      {"nothing found, not watched", {begins(), ends(unwatched)}, false, kind::none},
      {"a file found and taken", {begins(), found()}, false, kind::none},
      {"the pass ended after a file taken", {begins(), found(), ends(watched)}, false, kind::none},
      {"a file found, gone before its claim",
       {begins(), found(), gone(), ends(watched)},
       true,
       kind::for_change},
      {"a file held by another runner",
       {begins(), found(), held(), ends(watched)},
       false,
       kind::a_second},
      {"two found, one held, one taken",
       {begins(), found(), held(), found(), ends(watched)},
       false,
       kind::none},
      {"the read cut short", {begins(), ends(cut_short)}, false, kind::a_second},
      {"a name that may change unheard", {begins(), ends(doubtful)}, false, kind::a_second},
      {"no directory to read", {begins(), ends(missing)}, false, kind::a_second},
      {"an arrival the pass did not look at", {begins(), ends(arrived_unseen)}, false, kind::none},
      {"an arrival during the pass",
       {begins(), hears(watch_change::arrival), ends(watched)},
       false,
       kind::none},
      {"a departure during the pass",
       {begins(), hears(watch_change::departure), ends(watched)},
       true,
       kind::for_change},
      {"another name changed since",
       {begins(), ends(watched), hears(watch_change::other)},
       true,
       kind::none},
      {"a matching name left since",
       {begins(), ends(watched), hears(watch_change::departure)},
       true,
       kind::none},
      {"changes lost since",
       {begins(), ends(watched), hears(watch_change::lost)},
       false,
       kind::none},
      {"the directory replaced since",
       {begins(), ends(watched), hears(watch_change::replaced)},
       false,
       kind::none},
      {"a new pass over an arrival",
       {begins(), ends(watched), hears(watch_change::arrival), begins(), ends(watched)},
       true,
       kind::for_change},
  };
  for (const plan_row& r : rows) {
    SCOPED_TRACE(r.label);
    // A new state for each row, because found files and heard changes would otherwise carry over
    // into the next sequence.
    watch_state s;
    run(s, r.steps);
    EXPECT_EQ(s.answer_stands(), r.answer_stands);
    const pause_plan p = s.plan(0, true);
    EXPECT_EQ(p.what, r.pause_of_0);
    // The length is compared for a_second alone; the rows say nothing about what `seconds` holds
    // for the other kinds.
    if (p.what == kind::a_second) {
      EXPECT_EQ(p.seconds, 1u);
    }
  }
}

TEST(watch_state, held_back_is_a_pass_that_found_only_what_may_change_unheard) {
  // One taken file is enough to clear held_back, even with another one held beside it, and so is a
  // pass that ended unwatched. A file gone before its claim does not count either way: one gone
  // and one held is still held back.
  const struct {
    const char* label;
    std::vector<step> steps;
    bool held_back;
  } rows[] = {
      {"nothing found", {begins(), ends(watched)}, false},
      {"one held", {begins(), found(), held(), ends(watched)}, true},
      {"one gone, one held", {begins(), found(), gone(), found(), held(), ends(watched)}, true},
      {"one held, one taken", {begins(), found(), held(), found(), ends(watched)}, false},
      {"one held, not watched", {begins(), found(), held(), ends(unwatched)}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    watch_state s;
    run(s, r.steps);
    EXPECT_EQ(s.held_back(), r.held_back);
  }
}

TEST(watch_state, a_source_that_cannot_listen_gets_no_wait_for_a_change) {
  watch_state s;
  run(s, {begins(), ends(watched)});
  // The same steps with a listening source give for_change in the table above. Without listening
  // no change could end such a wait, so the plan must be none.
  EXPECT_EQ(s.plan(0, false).what, kind::none);
  // The second rule is what turns the pause of 0 after an empty, unwatched pass into a second's
  // wait; under the default rules the same pass gives none. The first rule is the one the tests
  // below vary as every_pause.
  watch_state remote(watch_rules{false, true});
  run(remote, {begins(), ends(unwatched)});
  EXPECT_EQ(remote.plan(0, false).what, kind::a_second);
  EXPECT_FALSE(remote.plan(0, false).ends_for_changes);
  // Continues on the same state: begins() opens a new pass, so the empty pass before it no longer
  // decides the plan.
  run(remote, {begins(), found()});
  EXPECT_EQ(remote.plan(0, false).what, kind::none) << "after a file found the pass goes on";
}

TEST(watch_state, a_timed_pause_is_what_was_asked_and_listens_where_it_can) {
  watch_state s;
  run(s, {begins(), ends(watched)});
  // With a pause of 0 this same state would plan for_change; a nonzero length makes it timed and
  // is passed through unchanged.
  const pause_plan p = s.plan(30, true);
  EXPECT_EQ(p.what, kind::timed);
  EXPECT_EQ(p.seconds, 30u);
  EXPECT_TRUE(p.ends_for_changes);
  EXPECT_FALSE(s.plan(30, false).ends_for_changes);
}

// Which of the pauses that follow an arrival end at once: the one it falls in, and the one
// after the pass when the pass did not look at it; or, by the other rule, every pause until a
// pass begins.
TEST(watch_state, an_arrival_ends_pauses_as_the_rule_says) {
  const struct {
    const char* label;
    bool every_pause;
    std::vector<step> steps;  // then three timed pauses in turn
    std::vector<bool> ended;  // whether each ends at once
  } rows[] = {
      {"one pause", false, {begins(), found(), hears(watch_change::arrival)}, {true, false, false}},
      {"every pause", true, {begins(), found(), hears(watch_change::arrival)}, {true, true, true}},
      {"lost changes", false, {begins(), found(), hears(watch_change::lost)}, {true, false, false}},
      {"another name",
       false,
       {begins(), found(), hears(watch_change::other)},
       {false, false, false}},
      {"a departure",
       true,
       {begins(), found(), hears(watch_change::departure)},
       {false, false, false}},
      {"the directory replaced",
       false,
       {begins(), hears(watch_change::replaced)},
       {true, false, false}},
      {"seen by a new pass",
       true,
       {begins(), hears(watch_change::arrival), begins()},
       {false, false, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    watch_state s(watch_rules{r.every_pause, false});
    run(s, r.steps);
    std::vector<bool> ended;
    // Each round makes a new plan and asks once whether it ends. Asking has an effect: under the
    // one-pause rule the first round uses the arrival up, giving true, false, false. Calling
    // ends() an extra time here would shift the results.
    for (int i = 0; i < 3; ++i) ended.push_back(s.ends(s.plan(30, true)));
    EXPECT_EQ(ended, r.ended);
  }
}

// An arrival during a pass ends the pause within the pass; the pass's end, which did not look
// at it, ends the pause after it too; the pause after the next one is whole.
TEST(watch_state, an_arrival_a_kept_pass_did_not_see_ends_the_pause_after_the_pass) {
  watch_state s;
  run(s, {begins(), found(), hears(watch_change::arrival)});
  EXPECT_TRUE(s.ends(s.plan(30, true)));
  // No begins() here, since that would start a new pass and drop the arrival. A bare found() keeps
  // the pass open, with the arrival already spent on the pause above.
  run(s, {found()});
  EXPECT_FALSE(s.ends(s.plan(30, true))) << "the pass keeps its pace";
  run(s, {ends(arrived_unseen)});
  EXPECT_TRUE(s.ends(s.plan(30, true)));
  // The timed pause before this used up its early end, but a pause of 0 still must not wait: the
  // pass ended without looking at the arrival, so the next poll may find a file.
  EXPECT_EQ(s.plan(0, true).what, kind::none);
}

TEST(watch_state, waits_for_a_change_end_for_any_change_and_a_second_waits_for_one_too) {
  const struct {
    const char* label;
    pass_end end;
    watch_change change;
    bool ended;
  } rows[] = {
      {"for a change: another name", watched, watch_change::other, true},
      {"for a change: a departure", watched, watch_change::departure, true},
      {"for a change: an arrival", watched, watch_change::arrival, true},
      {"a second: a departure", doubtful, watch_change::departure, true},
      {"a second, missing: nothing heard counts", missing, watch_change::arrival, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    watch_state s;
    run(s, {begins(), ends(r.end)});
    // One plan is kept and asked twice, before and after the change, so the difference can come
    // from the heard change alone. A plan of none would have no wait to end, hence the assertion
    // that stops the test.
    const pause_plan p = s.plan(0, true);
    ASSERT_NE(p.what, kind::none);
    EXPECT_FALSE(s.ends(p));
    s.heard(r.change);
    EXPECT_EQ(s.ends(p), r.ended);
  }
}

// A host whose waits are scripted: each wait takes the next wake and lets the time it says pass
// (all of it on a timeout), and what it did is written down.
class scripted_host final : public pause_host {
 public:
  // The time counts from the start of the wait that takes this entry, not from the start of the
  // pause.
  struct wake_at {
    wake what;
    long long after_ms;                        // how long the wait lasted before it woke
    watch_change heard = watch_change::other;  // what take_changes then hears
  };
  // Holds a reference, so the state must outlive the host. It has to be the same state that is
  // given to pause(), or the changes taken here would not reach the plan being waited on.
  explicit scripted_host(watch_state& s) : state_(s) {}

  long long now_ms() override { return now_; }
  void before_waiting() override { log.push_back("flush"); }
  wake wait(long long ms, bool changes) override {
    log.push_back("wait " + std::to_string(ms) + (changes ? " +changes" : ""));
    // A wake due exactly at the limit counts as a timeout and is used up, whatever its kind. So
    // {timeout, 1000} fills one wait of 1000, and {changes, 300} then wakes the next, 1300 ms in
    // all. A later wake stays queued with its time not reduced.
    if (script.empty() || script.front().after_ms >= ms) {
      now_ += ms;
      if (!script.empty() && script.front().after_ms == ms) script.pop_front();
      return wake::timeout;
    }
    // Copied before pop_front(), which destroys the entry at the front.
    const wake_at w = script.front();
    script.pop_front();
    now_ += w.after_ms;
    // A wake only marks the change as waiting; the state hears nothing until take_changes() is
    // called. A key, ESC or failure leaves nothing to take.
    pending_ = w.what == wake::changes;
    pending_change_ = w.heard;
    return w.what;
  }
  void sleep_ms(long long ms) override {
    log.push_back("sleep " + std::to_string(ms));
    now_ += ms;
  }
  // Hands a change over once and then clears it, so a second call without a new wake does nothing.
  // It is not logged, unlike the waits and looks.
  void take_changes() override {
    if (pending_) state_.heard(pending_change_);
    pending_ = false;
  }
  // The count is tested before it drops: with looks_left at 2, two looks find the directory and
  // the third does not, which ends that row's pause after three waits of 1000.
  bool names_watched_directory() override {
    log.push_back("look");
    return looks_left-- > 0;
  }
  bool listening() override { return listens; }

  std::deque<wake_at> script;
  std::vector<std::string> log;
  bool listens = true;
  int looks_left = 1000;
  long long now_ = 0;

 private:
  watch_state& state_;
  bool pending_ = false;
  watch_change pending_change_ = watch_change::other;
};

TEST(watch_state_pause, each_plan_waits_as_it_says) {
  using w = pause_host::wake;
  // In the row where another name changes, the wake at 500 does not end a pause of 3000, so a
  // second wait covers the remaining 2500. Where the wait fails at 200, the remaining 2800 is
  // slept instead, and the clock still reaches 3000.
  const struct {
    const char* label;
    pass_end end;
    unsigned short seconds;
    std::vector<scripted_host::wake_at> script;
    int looks;  // how many looks at the path still find the directory
    std::vector<std::string> log;
    long long took_ms;
  } rows[] = {
      {"a pause of 0 that polls on", unwatched, 0, {}, 9, {}, 0},
      {"timed, nothing comes", watched, 3, {}, 9, {"flush", "wait 3000 +changes"}, 3000},
      {"timed, an arrival",
       watched,
       3,
       {{w::changes, 500, watch_change::arrival}},
       9,
       {"flush", "wait 3000 +changes"},
       500},
      {"timed, another name, then the rest",
       watched,
       3,
       {{w::changes, 500, watch_change::other}},
       9,
       {"flush", "wait 3000 +changes", "wait 2500 +changes"},
       3000},
      {"timed, ESC", watched, 3, {{w::esc, 200}}, 9, {"flush", "wait 3000 +changes"}, 200},
      {"timed, the wait fails: the rest is slept",
       watched,
       3,
       {{w::failed, 200}},
       9,
       {"flush", "wait 3000 +changes", "sleep 2800"},
       3000},
      {"for a change, looked at each second until a change",
       watched,
       0,
       {{w::timeout, 1000}, {w::changes, 300, watch_change::departure}},
       9,
       {"flush", "wait 1000 +changes", "look", "wait 1000 +changes"},
       1300},
      {"for a change, until the path names another directory",
       watched,
       0,
       {},
       2,
       {"flush", "wait 1000 +changes", "look", "wait 1000 +changes", "look", "wait 1000 +changes",
        "look"},
       3000},
      {"for a change, a key that is not ESC: no look at the path",
       watched,
       0,
       {{w::key, 100}, {w::changes, 200, watch_change::departure}},
       9,
       {"flush", "wait 1000 +changes", "wait 1000 +changes"},
       300},
      {"for a change, ESC", watched, 0, {{w::esc, 10}}, 9, {"flush", "wait 1000 +changes"}, 10},
      {"for a change, the wait fails",
       watched,
       0,
       {{w::failed, 10}},
       9,
       {"flush", "wait 1000 +changes"},
       10},
      {"a second, nothing comes", doubtful, 0, {}, 9, {"flush", "wait 1000 +changes"}, 1000},
      {"a second, a change",
       doubtful,
       0,
       {{w::changes, 100, watch_change::other}},
       9,
       {"flush", "wait 1000 +changes"},
       100},
      {"a second, missing", missing, 0, {}, 9, {"flush", "wait 1000"}, 1000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    watch_state s;
    s.pass_begins();
    s.pass_ended(r.end);
    scripted_host host(s);
    host.script.assign(r.script.begin(), r.script.end());
    host.looks_left = r.looks;
    platform::pause(s, host, r.seconds);
    // Comparing the whole log fixes the order as well as the calls: the flush comes before the
    // first wait, and a pause that does not wait makes no flush at all.
    EXPECT_EQ(host.log, r.log);
    EXPECT_EQ(host.now_, r.took_ms);
  }
}

TEST(watch_state_pause, a_pause_ends_at_once_for_what_came_before_it) {
  watch_state s;
  run(s, {begins(), found(), hears(watch_change::arrival)});
  scripted_host host(s);
  platform::pause(s, host, 60);
  // The flush happens even though no wait follows, because the plan is a timed one; the arrival is
  // noticed before any time passes.
  EXPECT_EQ(host.log, (std::vector<std::string>{"flush"}));
  EXPECT_EQ(host.now_, 0);
  // The arrival ended that pause: the next is whole.
  platform::pause(s, host, 60);
  // With an empty script the wait runs its full length, so the clock goes from 0 to 60 * 1000.
  EXPECT_EQ(host.now_, 60000);
}

}  // namespace
