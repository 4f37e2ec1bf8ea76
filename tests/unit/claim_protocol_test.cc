// The claim as the runner uses it, through the fake DOS services: what each answer of the claim
// call makes the runner do (run, pass over, say why it runs unclaimed), that the claim is held
// for the whole sequence and let go after it, and several runners on one inbox whose locks
// the file server keeps for all of them while each one's view of the directory is its own.
// A row is a case of the protocol; other cases are added as rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kov/kov.h"
#include "support/fake_dos.h"
#include "support/temp_dir.h"
#include "tools/record_builder.h"

using ::testing::ElementsAreArray;

namespace {

using platform::file_stamp;

// '|' in an expected text stands for the host's separator.
std::string host(std::string text) {
  std::replace(text.begin(), text.end(), '|', platform::path_separator);
  return text;
}
std::vector<std::string> host(std::vector<std::string> texts) {
  for (std::string& t : texts) t = host(t);
  return texts;
}
// The same in a log line, which writes a backslash escaped.
std::string host_logged(const std::string& text) {
  const std::string separator = platform::path_separator == '\\' ? "\\\\" : "/";
  std::string out;
  for (char c : text) out += c == '|' ? separator : std::string(1, c);
  return out;
}

// A runner on in/*.trg whose one command, DOS 1, is `run %3`.
config_record inbox_record(short enable_delay) {
  config_record record{};
  record_builder::set_text(record.target_dir, "in");
  record_builder::set_text(record.target, "*.trg");
  record_builder::set_text(record.dos1, "run %3");
  record.detect_delay = 1;
  record.enable_delay = enable_delay;
  return record;
}

// Runs the runner until the fake ends it.
void run_until_the_end(kov_runner& r) {
  try {
    r.action();
  } catch (const program_exit&) {
  }
}

// The log's events, without their times.
std::vector<std::string> events_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at + 25, end - at - 25));
    at = end + 1;
  }
  return out;
}

struct protocol_row {
  const char* name;
  std::vector<std::string> files;        // in the inbox, in the order the search finds them
  std::function<void(fake_dos&)> setup;  // what stands, is held, ... before the first poll
  int polls;
  std::vector<std::string> runs;    // the commands run, in order
  std::vector<std::string> claims;  // the fake's claim log
};

// One runner, one pass: each answer of the claim call and what the runner makes of it. Whatever
// runs runs claimed (or, where no claim can be had, with the handle that says so), and every
// handle is let go once the sequence has ended, before the next poll.
TEST(claim_protocol, each_answer_of_the_claim_call_and_what_the_runner_does) {
  const protocol_row rows[] = {
      {"claimed: runs, let go after its sequence",
       {"a.trg"},
       [](fake_dos&) {},
       1,
       {"run in|a.trg"},
       {"claim in|a.trg: claimed", "let go in|a.trg"}},
      {"held by another runner: passed over, the next file runs in the same poll",
       {"a.trg", "b.trg"},
       [](fake_dos& d) { d.held["in"] = {"a.trg"}; },
       1,
       {"run in|b.trg"},
       {"claim in|a.trg: held", "claim in|b.trg: claimed", "let go in|b.trg"}},
      {"gone since the search saw it: passed over",
       {"a.trg", "b.trg"},
       [](fake_dos& d) { d.stamps[host("in|a.trg")] = {file_stamp{}}; },
       1,
       {"run in|b.trg"},
       {"claim in|a.trg: gone", "claim in|b.trg: claimed", "let go in|b.trg"}},
      {"moved away between the look and the lock: gone",
       {"a.trg", "b.trg"},
       [](fake_dos& d) { d.looks_after_lock[host("in|a.trg")] = {std::nullopt}; },
       1,
       {"run in|b.trg"},
       {"claim in|a.trg: gone", "claim in|b.trg: claimed", "let go in|b.trg"}},
      {"another file put under the name between the look and the lock: held, claimed next pass",
       {"a.trg"},
       [](fake_dos& d) { d.looks_after_lock[host("in|a.trg")] = {7}; },
       3,
       {"run in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: claimed", "let go in|a.trg"}},
      {"every match held: the pass ends in the same poll, nothing runs",
       {"a.trg", "b.trg"},
       [](fake_dos& d) {
         d.held["in"] = {"a.trg", "b.trg"};
       },
       2,
       {},
       {"claim in|a.trg: held", "claim in|b.trg: held", "claim in|a.trg: held",
        "claim in|b.trg: held"}},
      {"no claim can be had: runs unclaimed, its handle let go too",
       {"a.trg"},
       [](fake_dos& d) { d.no_claims["in"] = "cannot create .kov-claims: Read-only file system"; },
       1,
       {"run in|a.trg"},
       {"claim in|a.trg: unclaimed", "let go in|a.trg"}},
      {"a lock file this runner cannot use: every match refused, nothing runs",
       {"a.trg", "b.trg"},
       [](fake_dos& d) { d.refusals["in"] = "cannot open .kov-claims: Permission denied"; },
       1,
       {},
       {"claim in|a.trg: refused", "claim in|b.trg: refused"}},
  };
  for (const protocol_row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_dos dos;
    dos.dirs["in"] = row.files;
    row.setup(dos);
    std::vector<int> held_while_running;
    dos.on_launch = [&](const std::string&) { held_while_running.push_back(dos.claims_held); };
    dos.max_polls = row.polls;
    kov_runner r{dos, inbox_record(0)};
    run_until_the_end(r);
    EXPECT_THAT(dos.systems, ElementsAreArray(host(row.runs)));
    EXPECT_THAT(dos.claim_log, ElementsAreArray(host(row.claims)));
    EXPECT_EQ(held_while_running, std::vector<int>(row.runs.size(), 1));
    EXPECT_EQ(dos.claims_held, 0);
    EXPECT_TRUE(dos.locks->holders.empty());
  }
}

// After the settle, a runner runs only while the name still names the entry it claimed. Each
// row changes the inbox during the Enable Delay (3 s) of a.trg, claimed as entry 1.
struct settle_row {
  const char* name;
  std::function<void(fake_dos&)> during_the_delay;
  std::vector<std::string> runs;
  std::vector<std::string> claims;
  std::vector<std::string> events;  // the log, without the commands' lines
};

TEST(claim_protocol, after_the_settle_only_the_entry_claimed_runs) {
  const file_stamp first{true, 1, 1, 0, 0, 1}, second{true, 1, 1, 0, 0, 2};
  const std::string path = host("in|a.trg");
  const std::string detected = host_logged("detected \"in|a.trg\"");
  const std::string changed =
      host_logged("\"in|a.trg\" changed during the Enable Delay; waiting 3 s more");
  const std::string looked_again =
      host_logged("\"in|a.trg\" no longer names the file detected; looked at again");
  const settle_row rows[] = {
      {"left as it was: runs",
       [](fake_dos&) {},
       {"run in|a.trg"},
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {detected, "DOS 1 starts"}},
      {"written to: the same entry, runs once it holds still",
       [&](fake_dos& d) {
         d.stamps[path] = {file_stamp{true, 2, 2, 0, 0, 1}};
       },
       {"run in|a.trg"},
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {detected, changed, "DOS 1 starts"}},
      {"renamed over, the new entry free: claimed anew, detected anew, runs once",
       [&](fake_dos& d) { d.stamps[path] = {second}; },
       {"run in|a.trg"},
       {"claim in|a.trg: claimed", "let go in|a.trg", "claim in|a.trg: claimed", "let go in|a.trg"},
       {detected, changed, looked_again, detected, "DOS 1 starts"}},
      {"renamed over, the new entry held by another runner: passed over",
       [&](fake_dos& d) {
         d.stamps[path] = {second};
         d.locks->holders[{path, 2}] = &d.locks;  // another runner's
       },
       {},
       {"claim in|a.trg: claimed", "let go in|a.trg", "claim in|a.trg: held"},
       {detected, changed, looked_again,
        host_logged("passed over \"in|a.trg\": another runner holds it")}},
      {"moved away: gone, nothing runs",
       [&](fake_dos& d) { d.stamps[path] = {file_stamp{}}; },
       {},
       {"claim in|a.trg: claimed", "let go in|a.trg", "claim in|a.trg: gone"},
       {detected, host_logged("\"in|a.trg\" is gone"), looked_again}},
      {"moved away from the directory, its stamp not looked at: gone",
       [](fake_dos& d) { d.dirs["in"].clear(); },
       {},
       {"claim in|a.trg: claimed", "let go in|a.trg", "claim in|a.trg: gone"},
       {detected, looked_again}},
      {"unclaimed and renamed over: the new entry, anew, runs once",
       [&](fake_dos& d) { d.stamps[path] = {second}; },
       {"run in|a.trg"},
       {"claim in|a.trg: unclaimed", "let go in|a.trg", "claim in|a.trg: unclaimed",
        "let go in|a.trg"},
       {"the files of \"in\" run unclaimed: no locks", detected, changed, looked_again, detected,
        "DOS 1 starts"}},
  };
  for (const settle_row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::temp_dir tmp;
    fake_dos dos;
    dos.dirs["in"] = {"a.trg"};
    dos.stamps[path] = {first};
    if (std::string(row.name).starts_with("unclaimed")) dos.no_claims["in"] = "no locks";
    dos.on_wait = [&](std::size_t wait) {
      if (wait == 0) row.during_the_delay(dos);  // the Enable Delay of the first detection
    };
    dos.max_polls = 1;
    kov_runner r{dos, inbox_record(3)};
    ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
    run_until_the_end(r);
    EXPECT_THAT(dos.systems, ElementsAreArray(host(row.runs)));
    EXPECT_THAT(dos.claim_log, ElementsAreArray(host(row.claims)));
    std::vector<std::string> events;
    for (const std::string& e : events_of(tmp.read("kov.log")))
      if (!e.starts_with("DOS 1 ended"))
        events.push_back(e.starts_with("DOS 1 starts") ? "DOS 1 starts" : e);
    EXPECT_THAT(events, ElementsAreArray(row.events));
    EXPECT_EQ(dos.claims_held, 0);
    for (const auto& [entry, holder] : dos.locks->holders) EXPECT_NE(holder, &dos);
  }
}

// Why files run unclaimed is told once for each new reason: not again while it stays, again
// after claims were had meanwhile; a file gone is not told at all.
TEST(claim_protocol, the_log_tells_why_files_run_unclaimed_once_for_each_new_reason) {
  test_support::temp_dir tmp;
  fake_dos dos;
  dos.dirs["in"] = {"a.trg", "c.trg"};
  dos.stamps[host("in|c.trg")] = {file_stamp{}};
  const std::string read_only = "cannot create .kov-claims: Read-only file system";
  const std::string no_locks = "no locks on .kov-claims: Function not implemented";
  // Each pass's answer, set in the waits after the sequence of the pass before.
  const std::vector<std::string> reasons = {read_only, read_only, "", read_only, no_locks};
  dos.on_wait = [&](std::size_t) {
    const std::size_t pass = dos.systems.size();
    if (pass >= reasons.size()) return;
    if (reasons[pass].empty())
      dos.no_claims.erase("in");
    else
      dos.no_claims["in"] = reasons[pass];
  };
  dos.on_wait(0);
  kov_runner r{dos, inbox_record(0)};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  dos.max_polls = 10;  // a.trg, then the end of the pass (c.trg gone), five times
  run_until_the_end(r);
  EXPECT_EQ(dos.systems.size(), 5u);
  std::vector<std::string> told;
  for (const std::string& e : events_of(tmp.read("kov.log")))
    if (e.find("unclaimed") != std::string::npos || e.find("c.trg") != std::string::npos)
      told.push_back(e);
  EXPECT_THAT(told, ElementsAreArray({"the files of \"in\" run unclaimed: " + read_only,
                                      "the files of \"in\" run unclaimed: " + read_only,
                                      "the files of \"in\" run unclaimed: " + no_locks}));
}

// Files passed over for want of a lock file this runner can use are told once for each new
// reason, in the log and on the standard error (the runner runs nothing until it is mended),
// and again once a file was taken meanwhile.
TEST(claim_protocol, files_refused_for_the_lock_file_are_told_once_on_the_standard_error_too) {
  test_support::temp_dir tmp;
  fake_dos dos;
  dos.dirs["in"] = {"a.trg"};
  const std::string denied = "cannot open .kov-claims: Permission denied";
  const std::string busy = "cannot open .kov-claims: Too many open files";
  // The answer of each claim in turn, set in the waits before it.
  const std::vector<std::string> reasons = {denied, denied, "", denied, busy};
  dos.on_wait = [&](std::size_t) {
    const std::size_t next = dos.claim_log.size() - dos.systems.size();  // less the let-gos
    if (next < reasons.size() && !reasons[next].empty())
      dos.refusals["in"] = reasons[next];
    else
      dos.refusals.erase("in");
  };
  dos.on_wait(0);
  kov_runner r{dos, inbox_record(0)};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  dos.max_polls = 6;
  run_until_the_end(r);
  EXPECT_EQ(dos.systems, std::vector<std::string>{host("run in|a.trg")});
  EXPECT_THAT(dos.claim_log,
              ElementsAreArray(host({"claim in|a.trg: refused", "claim in|a.trg: refused",
                                     "claim in|a.trg: claimed", "let go in|a.trg",
                                     "claim in|a.trg: refused", "claim in|a.trg: refused"})));
  std::vector<std::string> told;
  for (const std::string& e : events_of(tmp.read("kov.log")))
    if (e.find("passed over") != std::string::npos) told.push_back(e);
  const std::string said = "the files of \"in\" are passed over: ";
  EXPECT_THAT(told, ElementsAreArray({said + denied, said + denied, said + busy}));
  EXPECT_EQ(dos.errors,
            "kov: " + said + denied + "\nkov: " + said + denied + "\nkov: " + said + busy + "\n");
}

// Two runners on one inbox, as on two hosts: the locks are the file server's, the same for
// both; each runner's view of the directory is its own. B polls while A's command runs.
struct two_runner_row {
  const char* name;
  // How A's command leaves the file (it is gone from A's view, whatever B's shows), and B's
  // view and looks then.
  std::function<void(fake_dos& a, fake_dos& b)> command;
  std::vector<std::string> a_claims, b_claims;
  std::size_t b_runs;  // sequences B runs after A's
};

TEST(claim_protocol, two_runners_share_the_locks_and_each_keeps_its_own_view) {
  const auto moved_away = [](fake_dos& d) { d.dirs["in"].clear(); };
  const two_runner_row rows[] = {
      {"B's view is fresh: the file is gone for B once A moved it",
       [&](fake_dos& a, fake_dos& b) {
         moved_away(a);
         moved_away(b);
       },
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held"},
       0},
      {"B still lists the file, but its look after the lock sees it gone",
       [&](fake_dos& a, fake_dos& b) {
         moved_away(a);
         b.looks_after_lock[host("in|a.trg")] = {std::nullopt, std::nullopt};
       },
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: gone", "claim in|a.trg: gone"},
       0},
      {"A's command left the file: B runs it after A let go",
       [](fake_dos&, fake_dos&) {},
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: claimed", "let go in|a.trg"},
       1},
      {"B's view is stale, also after the lock: A's record sends it to a fresh listing, which "
       "lacks the file",
       [&](fake_dos& a, fake_dos& b) {
         moved_away(a);
         b.view_is_sure = false;
         b.sure_looks[host("in|a.trg")] = platform::sure_look::absent;
       },
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: gone", "claim in|a.trg: gone"},
       0},
      {"B's view may be stale and the fresh listing shows the file A's command left: B runs it",
       [&](fake_dos&, fake_dos& b) {
         b.view_is_sure = false;
         b.sure_looks[host("in|a.trg")] = platform::sure_look::present;
       },
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: claimed", "let go in|a.trg"},
       1},
      {"B has no look past its caches (an SMB share on Windows): it waits while A's record is "
       "young",
       [&](fake_dos& a, fake_dos& b) {
         moved_away(a);
         b.view_is_sure = false;
         b.sure_looks[host("in|a.trg")] = platform::sure_look::none;
       },
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       {"claim in|a.trg: held", "claim in|a.trg: held", "claim in|a.trg: held"},
       0},
  };
  for (const two_runner_row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_dos a, b;
    b.locks = a.locks;
    a.dirs["in"] = b.dirs["in"] = {"a.trg"};
    kov_runner ra{a, inbox_record(0)}, rb{b, inbox_record(0)};
    bool b_polled = false;
    // While A's command runs, B polls: the file is A's.
    a.on_launch = [&](const std::string&) {
      if (std::exchange(b_polled, true)) return;
      b.max_polls = 1;
      run_until_the_end(rb);
      row.command(a, b);
    };
    a.max_polls = 1;
    run_until_the_end(ra);
    EXPECT_EQ(a.systems.size(), 1u);
    EXPECT_TRUE(b.systems.empty());
    // A let go; B polls twice more, each a pass of its own (its first ended past the held file).
    b.max_polls = b.polls + 2;
    run_until_the_end(rb);
    EXPECT_EQ(b.systems.size(), row.b_runs);
    EXPECT_THAT(a.claim_log, ElementsAreArray(host(row.a_claims)));
    EXPECT_THAT(b.claim_log, ElementsAreArray(host(row.b_claims)));
    EXPECT_TRUE(a.locks->holders.empty());
  }
}

struct later_file_row {
  const char* name;
  // What stands under the name in B's view once A's sequence has ended: its number and its
  // creation time, or nothing when B's view is fresh and the file is gone.
  std::optional<std::pair<unsigned long long, unsigned long long>> after;
  std::vector<std::string> b_claims;
  std::size_t b_runs;
};

// Windows on a share: no look past the client's caches, so an entry with a record waits until
// the record expires. The record's key holds the entry's creation time with its name and file
// ID: a new file that a server gives the name and file ID of one run lately runs at once, while
// the one left in place, or still shown by a stale view, waits.
TEST(claim_protocol, on_a_windows_share_a_later_file_under_a_run_ones_name_and_id_runs_at_once) {
  const later_file_row rows[] = {
      {"left in place (or still shown by B's stale view): waits for its record",
       std::pair{7ull, 100ull},
       {"claim in|a.trg: held", "claim in|a.trg: held"},
       0},
      {"a new file with the name and file ID, made later: runs at once",
       std::pair{7ull, 200ull},
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       1},
      {"a new file made under the name with the old creation time (NTFS gives a new file the "
       "creation time of one removed under its name within 15 s) and, as NTFS does, another ID: "
       "runs at once",
       std::pair{8ull, 100ull},
       {"claim in|a.trg: claimed", "let go in|a.trg"},
       1},
      {"gone in B's fresh view: nothing to claim", std::nullopt, {}, 0},
  };
  const std::string path = host("in|a.trg");
  for (const later_file_row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_dos a, b;
    b.locks = a.locks;
    for (fake_dos* d : {&a, &b}) {
      d->dirs["in"] = {"a.trg"};
      d->entry_numbers[path] = 7;
      d->entry_made[path] = 100;
      d->view_is_sure = false;
      d->sure_looks[path] = platform::sure_look::none;
    }
    kov_runner ra{a, inbox_record(0)}, rb{b, inbox_record(0)};
    a.max_polls = 1;
    run_until_the_end(ra);
    ASSERT_EQ(a.systems.size(), 1u);
    if (row.after) {
      b.entry_numbers[path] = row.after->first;
      b.entry_made[path] = row.after->second;
    } else {
      b.dirs["in"].clear();
    }
    b.max_polls = 2;
    run_until_the_end(rb);
    EXPECT_EQ(b.systems.size(), row.b_runs);
    EXPECT_THAT(b.claim_log, ElementsAreArray(host(row.b_claims)));
    EXPECT_TRUE(a.locks->holders.empty());
  }
}

// A runner with no look past its caches, on a file another runner ran just now: it waits, and
// the log says why rather than blaming another runner.
TEST(claim_protocol, a_file_that_waits_for_its_record_is_told_as_such_once) {
  test_support::temp_dir tmp;
  fake_dos dos;
  dos.dirs["in"] = {"a.trg"};
  dos.view_is_sure = false;
  const std::string path = host("in|a.trg");
  dos.sure_looks[path] = platform::sure_look::none;
  dos.entry_numbers[path] = 7;
  const platform::claim_key key = platform::claim_key_of(7, "a.trg");
  const platform::claim_record let_go_now{key.file_number, key.name_hash, dos.locks->records.clock};
  dos.locks->records.buckets[platform::claim_bucket_of(7)][0] = let_go_now;
  dos.max_polls = 3;
  kov_runner r{dos, inbox_record(0)};
  ASSERT_TRUE(r.open_log((tmp / "kov.log").string(), nullptr));
  run_until_the_end(r);
  EXPECT_TRUE(dos.systems.empty());
  const std::vector<std::string> events = events_of(tmp.read("kov.log"));
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       host_logged("passed over \"in|a.trg\": it ran lately, and what this host "
                                   "sees of it may still be stale")),
            1)
      << testing::PrintToString(events);
}

// A runner whose view is stale after runners on another host ran most of the inbox: every file
// it still sees has a record. One fresh listing, read for the first, answers the pass for every
// file it lacks; a file the listing shows is listed anew before it runs, since it may have run
// elsewhere since; and a file put back under a done file's name and number after the listing
// waits for the next pass, which lists anew, and runs then.
struct stale_pass_row {
  const char* name;
  std::vector<std::string> view;                  // what the stale runner sees, all along
  std::vector<std::string> recorded;              // let go lately by runners elsewhere
  std::deque<std::vector<std::string>> listings;  // the directory at each fresh listing
  int polls;
  std::vector<std::string> runs;
  unsigned long long listings_read;
};

TEST(claim_protocol, a_stale_view_is_answered_by_one_listing_per_pass) {
  const stale_pass_row rows[] = {
      {"four files ran elsewhere, one is new: one listing answers all four, the new one runs",
       {"a.trg", "b.trg", "c.trg", "d.trg", "e.trg"},
       {"a.trg", "b.trg", "c.trg", "d.trg"},
       {{"e.trg"}},
       1,
       {"run in|e.trg"},
       1},
      {"the listing shows a file, which ran and moved on elsewhere before its claim: listed anew, "
       "passed over",
       {"a.trg", "x.trg"},
       {"a.trg", "x.trg"},
       {{"x.trg"}, {}},
       1,
       {},
       2},
      {"the listing shows a file its runner left in place: listed anew, it runs",
       {"a.trg", "x.trg"},
       {"a.trg", "x.trg"},
       {{"x.trg"}, {"x.trg"}},
       1,
       {"run in|x.trg"},
       2},
      {"a file put back under a done file's name and number after the listing: passed over in "
       "that pass, run in the next",
       {"a.trg", "x.trg"},
       {"a.trg", "x.trg"},
       {{}, {"x.trg"}, {"x.trg"}},
       2,
       {"run in|x.trg"},
       3},
  };
  for (const stale_pass_row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_dos dos;
    dos.dirs["in"] = row.view;
    dos.view_is_sure = false;
    unsigned long long number = 0;
    for (const std::string& name : row.view) dos.entry_numbers[host("in|" + name)] = ++number;
    for (const std::string& name : row.recorded) {
      const platform::claim_key key =
          platform::claim_key_of(dos.entry_numbers[host("in|" + name)], name);
      platform::claim_bucket& bucket =
          dos.locks->records.buckets[platform::claim_bucket_of(key.file_number)];
      *std::find_if(bucket.begin(), bucket.end(), [](const auto& r) { return r.empty(); }) = {
          key.file_number, key.name_hash, dos.locks->records.clock};
    }
    dos.fresh_listings = row.listings;
    // Each pass ends past what it passed over; a poll that ran a file goes on with the pass.
    dos.max_polls = row.polls + static_cast<int>(row.runs.size());
    kov_runner r{dos, inbox_record(0)};
    run_until_the_end(r);
    EXPECT_THAT(dos.systems, ElementsAreArray(host(row.runs)));
    EXPECT_EQ(dos.listings.listings(), row.listings_read);
    EXPECT_TRUE(dos.fresh_listings.empty());
    EXPECT_TRUE(dos.locks->holders.empty());
  }
}

}  // namespace
