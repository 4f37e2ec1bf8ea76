// The change-aware search on real directories: after every change a table of cases makes, the
// watched search answers what a fresh full pass answers, and it reads the directory again only
// where the events cannot tell what it holds.
#include "platform/posix/linux/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/search.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::ffblk;
namespace posix = platform::posix;

TEST(reports_changes, local_file_systems_only) {
  const struct {
    const char* label;
    long magic;
    bool watched;
  } cases[] = {
      {"ext4", 0xEF53, true},
      {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"tmpfs", 0x01021994, true},
      {"nfs", 0x6969, false},
      {"smb2", static_cast<long>(0xFE534D42), false},
      {"cifs", static_cast<long>(0xFF534D42), false},
      {"fuse", 0x65735546, false},
      {"9p", 0x01021997, false},
      {"overlayfs", 0x794C7630, false},
      {"proc", 0x9FA0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::reports_changes(c.magic), c.watched) << c.label;
}

// Every name of one whole pass, sorted.
template <typename Search>
std::vector<std::string> whole_pass(Search&& first, std::function<int(ffblk&)> next) {
  std::vector<std::string> names;
  ffblk blk;
  for (int r = first(blk); r == 0; r = next(blk)) names.push_back(blk.ff_name);
  std::sort(names.begin(), names.end());
  return names;
}

class watch_fixture : public testing::Test {
 public:
  void SetUp() override {
    root = tmp.path();
    fs::create_directory(inbox());
    fs::create_directory(elsewhere());
  }

  fs::path inbox() const { return root / "inbox"; }
  fs::path elsewhere() const { return root / "elsewhere"; }
  std::string pattern() const { return (inbox() / "*.trg").string(); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  // The watched search's whole pass, beside a fresh full pass at the same moment.
  void expect_as_full_pass(posix::watched_search& w, const std::string& when) {
    const std::string p = pattern();
    auto truth = whole_pass([&](ffblk& b) { return posix::findfirst(p.c_str(), b, 0); },
                            [](ffblk& b) { return posix::findnext(b); });
    auto seen = whole_pass([&](ffblk& b) { return w.findfirst(p.c_str(), b, 0); },
                           [&](ffblk& b) { return w.findnext(b); });
    EXPECT_EQ(seen, truth) << when;
  }

  test_support::temp_dir tmp;
  fs::path root;
};

// A change the watched search must see, made between two polls of an otherwise idle inbox.
struct change_case {
  const char* label;
  std::function<void(watch_fixture&)> before;  // before the first poll
  std::function<void(watch_fixture&)> change;
  std::vector<std::string> found;  // what a full pass finds after the change
  bool read_again;                 // the events cannot tell: the directory is read once more
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.label; }

// Swaps what stands under `a` and `b` in one step.
void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
}

const change_case change_cases[] = {
    {"created", nullptr, [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); }, {"a.trg"}, false},
    {"other_name_created",
     nullptr,
     [](watch_fixture& f) { f.touch(f.inbox() / "a.txt"); },
     {},
     false},
    {"renamed_in",
     [](watch_fixture& f) { f.touch(f.elsewhere() / "m.trg"); },
     [](watch_fixture& f) { fs::rename(f.elsewhere() / "m.trg", f.inbox() / "m.trg"); },
     {"m.trg"},
     false},
    {"renamed_within",
     [](watch_fixture& f) { f.touch(f.inbox() / "m.tmp"); },
     [](watch_fixture& f) { fs::rename(f.inbox() / "m.tmp", f.inbox() / "M.TRG"); },
     {"M.TRG"},
     false},
    {"renamed_out",
     [](watch_fixture& f) { f.touch(f.inbox() / "m.trg"); },
     [](watch_fixture& f) { fs::rename(f.inbox() / "m.trg", f.elsewhere() / "m.trg"); },
     {},
     false},
    {"renamed_to_another_name",
     [](watch_fixture& f) { f.touch(f.inbox() / "m.trg"); },
     [](watch_fixture& f) { fs::rename(f.inbox() / "m.trg", f.inbox() / "m.done"); },
     {},
     false},
    {"renamed_over_a_matching_name",
     [](watch_fixture& f) {
       f.touch(f.inbox() / "a.trg");
       f.touch(f.inbox() / "b.trg");
     },
     [](watch_fixture& f) { fs::rename(f.inbox() / "a.trg", f.inbox() / "b.trg"); },
     {"b.trg"},
     false},
    {"removed",
     [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); },
     [](watch_fixture& f) { fs::remove(f.inbox() / "a.trg"); },
     {},
     false},
    {"removed_and_made_again",
     [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); },
     [](watch_fixture& f) {
       fs::remove(f.inbox() / "a.trg");
       f.touch(f.inbox() / "a.trg");
     },
     {"a.trg"},
     false},
    {"made_and_removed",
     nullptr,
     [](watch_fixture& f) {
       f.touch(f.inbox() / "a.trg");
       fs::remove(f.inbox() / "a.trg");
     },
     {},
     false},
    {"mode_changed",
     [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); },
     [](watch_fixture& f) { fs::permissions(f.inbox() / "a.trg", fs::perms::owner_read); },
     {"a.trg"},
     false},
    {"hard_link_added",
     [](watch_fixture& f) { f.touch(f.elsewhere() / "data"); },
     [](watch_fixture& f) { fs::create_hard_link(f.elsewhere() / "data", f.inbox() / "h.trg"); },
     {"h.trg"},
     false},
    // The link's target appears without a change to the inbox: the kept name is looked up again.
    {"dangling_link_target_appears_elsewhere",
     [](watch_fixture& f) { fs::create_symlink(f.elsewhere() / "t", f.inbox() / "l.trg"); },
     [](watch_fixture& f) { f.touch(f.elsewhere() / "t"); },
     {"l.trg"},
     false},
    {"link_to_a_directory_retargeted_below",
     [](watch_fixture& f) {
       fs::create_directory(f.elsewhere() / "t");
       fs::create_symlink(f.elsewhere() / "t", f.inbox() / "l.trg");
     },
     [](watch_fixture& f) {
       fs::remove(f.elsewhere() / "t");
       f.touch(f.elsewhere() / "t");
     },
     {"l.trg"},
     false},
    {"matching_directory_beside",
     [](watch_fixture& f) { fs::create_directory(f.inbox() / "folder.trg"); },
     [](watch_fixture& f) { f.touch(f.inbox() / "x.trg"); },
     {"x.trg"},
     false},
    {"matching_directory_replaced_by_a_file",
     [](watch_fixture& f) { fs::create_directory(f.inbox() / "folder.trg"); },
     [](watch_fixture& f) {
       fs::remove(f.inbox() / "folder.trg");
       f.touch(f.inbox() / "folder.trg");
     },
     {"folder.trg"},
     false},
    // Swapped in one step: the events come as "came", then "went", under the same name.
    {"matching_directory_exchanged_with_a_file",
     [](watch_fixture& f) {
       fs::create_directory(f.inbox() / "b.trg");
       f.touch(f.elsewhere() / "b");
     },
     [](watch_fixture& f) { exchange(f.elsewhere() / "b", f.inbox() / "b.trg"); },
     {"b.trg"},
     false},
    {"file_exchanged_with_a_matching_directory_beside_it",
     [](watch_fixture& f) {
       fs::create_directory(f.inbox() / "d.trg");
       f.touch(f.inbox() / "f.trg");
     },
     [](watch_fixture& f) { exchange(f.inbox() / "f.trg", f.inbox() / "d.trg"); },
     {"d.trg"},
     false},
    {"dangling_link_exchanged_with_a_file",
     [](watch_fixture& f) {
       fs::create_symlink(f.elsewhere() / "nothing", f.inbox() / "e.trg");
       f.touch(f.elsewhere() / "e");
     },
     [](watch_fixture& f) { exchange(f.elsewhere() / "e", f.inbox() / "e.trg"); },
     {"e.trg"},
     false},
    {"matching_directory_made",
     nullptr,
     [](watch_fixture& f) { fs::create_directory(f.inbox() / "folder.trg"); },
     {},
     false},
    {"hidden_name_created",
     nullptr,
     [](watch_fixture& f) { f.touch(f.inbox() / ".x.trg"); },
     {},
     false},
    {"directory_replaced_by_another",
     nullptr,
     [](watch_fixture& f) {
       fs::create_directory(f.root / "other");
       f.touch(f.root / "other" / "r.trg");
       fs::rename(f.root / "other", f.inbox());
     },
     {"r.trg"},
     true},
    // Events of the old directory are waiting when it is replaced: none of them counts.
    {"directory_replaced_between_two_events",
     nullptr,
     [](watch_fixture& f) {
       f.touch(f.inbox() / "old.trg");
       fs::create_directory(f.root / "other");
       f.touch(f.root / "other" / "r.trg");
       fs::rename(f.inbox(), f.root / "old");
       fs::rename(f.root / "other", f.inbox());
       f.touch(f.inbox() / "new.trg");
       f.touch(f.root / "old" / "late.trg");
     },
     {"new.trg", "r.trg"},
     true},
    {"directory_renamed_away_and_back",
     [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); },
     [](watch_fixture& f) {
       fs::rename(f.inbox(), f.root / "away");
       f.touch(f.root / "away" / "b.trg");
       fs::remove(f.root / "away" / "a.trg");
       fs::rename(f.root / "away", f.inbox());
     },
     {"b.trg"},
     true},
    {"directory_replaced_by_a_symlink",
     nullptr,
     [](watch_fixture& f) {
       f.touch(f.elsewhere() / "s.trg");
       fs::remove(f.inbox());
       fs::create_directory_symlink(f.elsewhere(), f.inbox());
     },
     {"s.trg"},
     true},
    // Nothing happens to the watched directory itself: only what the path names has changed.
    {"link_naming_the_directory_retargeted",
     [](watch_fixture& f) {
       fs::create_directory(f.root / "a");
       fs::create_directory(f.root / "b");
       fs::remove(f.inbox());
       fs::create_directory_symlink(f.root / "a", f.inbox());
     },
     [](watch_fixture& f) {
       f.touch(f.root / "b" / "t.trg");
       fs::remove(f.inbox());
       fs::create_directory_symlink(f.root / "b", f.inbox());
     },
     {"t.trg"},
     true},
    {"directory_moved_away_and_another_made",
     nullptr,
     [](watch_fixture& f) {
       fs::rename(f.inbox(), f.root / "old");
       fs::create_directory(f.inbox());
       f.touch(f.inbox() / "n.trg");
     },
     {"n.trg"},
     true},
    {"directory_removed", nullptr, [](watch_fixture& f) { fs::remove(f.inbox()); }, {}, true},
};

class watched_search_change : public watch_fixture,
                              public testing::WithParamInterface<change_case> {};

TEST_P(watched_search_change, answers_as_a_full_pass_and_reads_only_when_needed) {
  const change_case& c = GetParam();
  if (c.before) c.before(*this);
  posix::watched_search w(posix::watch_mode::automatic);
  const std::string p = pattern();
  expect_as_full_pass(w, "first");
  EXPECT_TRUE(w.watching());
  EXPECT_EQ(w.full_reads(), 1u);
  expect_as_full_pass(w, "idle");
  EXPECT_EQ(w.full_reads(), 1u) << "an unchanged directory was read";
  EXPECT_EQ(w.kept_passes(), 2u);

  c.change(*this);
  const unsigned long reads = w.full_reads();
  auto seen = whole_pass([&](ffblk& b) { return w.findfirst(p.c_str(), b, 0); },
                         [&](ffblk& b) { return w.findnext(b); });
  EXPECT_EQ(seen, c.found);
  EXPECT_EQ(w.full_reads(), reads + (c.read_again ? 1 : 0));
  expect_as_full_pass(w, "once more");
  if (fs::is_directory(inbox())) {  // a missing one is looked for on every poll
    EXPECT_EQ(w.full_reads(), reads + (c.read_again ? 1 : 0)) << "read again without a change";
  }
}

INSTANTIATE_TEST_SUITE_P(watch, watched_search_change, testing::ValuesIn(change_cases),
                         [](const auto& p) { return std::string(p.param.label); });

// Every name of one whole pass, in the order the pass hands them over.
std::vector<std::string> pass_in_order(posix::watched_search& w, const std::string& p) {
  std::vector<std::string> names;
  ffblk blk;
  for (int r = w.findfirst(p.c_str(), blk, 0); r == 0; r = w.findnext(blk))
    names.push_back(blk.ff_name);
  return names;
}

// Files there at the start come in directory order, then those that arrived, oldest first; a
// file that leaves and comes back counts as a new arrival.
TEST_F(watch_fixture, order_is_directory_order_then_arrivals_oldest_first) {
  for (const char* n : {"m.trg", "c.trg", "x.trg", "a.trg", "q.trg"}) touch(inbox() / n);
  std::vector<std::string> want;
  for (const auto& e : fs::directory_iterator(inbox())) want.push_back(e.path().filename());
  posix::watched_search w(posix::watch_mode::automatic);
  EXPECT_EQ(pass_in_order(w, pattern()), want);
  for (const char* n : {"z2.trg", "b1.trg", "k3.trg"}) {
    touch(inbox() / n);
    want.push_back(n);
  }
  fs::rename(inbox() / want[1], elsewhere() / "away");
  fs::rename(elsewhere() / "away", inbox() / want[1]);
  want.push_back(want[1]);
  want.erase(want.begin() + 1);
  EXPECT_EQ(pass_in_order(w, pattern()), want);
  EXPECT_EQ(w.full_reads(), 1u);
}

// A file that arrives while a pass is under way waits for the next pass, which looks first at
// the names this one began with: however many arrive, each pass ends.
TEST_F(watch_fixture, an_arrival_during_a_pass_comes_in_the_next_one) {
  touch(inbox() / "a.trg");
  touch(inbox() / "b.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  ASSERT_EQ(w.findfirst(pattern().c_str(), blk, 0), 0);
  const std::string first = blk.ff_name;
  touch(inbox() / "c.trg");
  ASSERT_EQ(w.findnext(blk), 0);
  const std::string second = blk.ff_name;
  EXPECT_EQ(second, first == "a.trg" ? "b.trg" : "a.trg");
  fs::remove(inbox() / second);
  touch(inbox() / "d.trg");
  EXPECT_EQ(w.findnext(blk), -1);
  // The file left in place comes first, then the arrivals, oldest first.
  EXPECT_EQ(pass_in_order(w, pattern()), (std::vector<std::string>{first, "c.trg", "d.trg"}));
  EXPECT_EQ(w.full_reads(), 1u);
}

// Only the matching names are kept, whatever else the directory holds.
TEST_F(watch_fixture, keeps_only_matching_names) {
  for (int i = 0; i < 500; ++i) touch(inbox() / ("n" + std::to_string(i) + ".dat"));
  for (const char* n : {"a.trg", "b.trg", ".hidden.trg"}) touch(inbox() / n);
  fs::create_directory(inbox() / "dir.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  expect_as_full_pass(w, "first");
  EXPECT_EQ(w.kept_names(), 2u);
  touch(inbox() / "c.trg");
  touch(inbox() / "more.dat");
  fs::remove(inbox() / "a.trg");
  expect_as_full_pass(w, "after");
  EXPECT_EQ(w.kept_names(), 2u);
}

// Descriptors of this process open on `dir`.
int open_on(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == dir) ++n;
  }
  return n;
}

// Between passes nothing holds the watched directory open, so its file system can still be
// unmounted (the watch then ends with it).
TEST_F(watch_fixture, holds_the_directory_open_only_during_a_pass) {
  touch(inbox() / "a.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  ASSERT_EQ(w.findfirst(pattern().c_str(), blk, 0), 0);
  EXPECT_EQ(w.findnext(blk), -1);
  EXPECT_EQ(open_on(inbox()), 0);
  EXPECT_EQ(w.findfirst(pattern().c_str(), blk, 0), 0);
  EXPECT_EQ(w.findnext(blk), -1);
  EXPECT_EQ(open_on(inbox()), 0);
  EXPECT_EQ(w.kept_passes(), 2u);
}

// More events than the queue holds: one was lost, so the next pass reads in full.
TEST_F(watch_fixture, an_overflowing_event_queue_makes_a_full_read) {
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  touch(inbox() / "a.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  expect_as_full_pass(w, "first");
  for (long i = 0; i <= queued; ++i) touch(inbox() / ("n" + std::to_string(i) + ".dat"));
  fs::remove(inbox() / "a.trg");
  touch(inbox() / "late.trg");
  expect_as_full_pass(w, "after the overflow");
  EXPECT_EQ(w.full_reads(), 2u);
  expect_as_full_pass(w, "after the read");
  EXPECT_EQ(w.full_reads(), 2u);
}

TEST_F(watch_fixture, off_reads_on_every_poll) {
  posix::watched_search w(posix::watch_mode::off);
  const std::string p = pattern();
  ffblk blk;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.findfirst(p.c_str(), blk, 0), -1);
  EXPECT_EQ(w.full_reads(), 3u);
  EXPECT_EQ(w.kept_passes(), 0u);
  EXPECT_FALSE(w.watching());
}

TEST_F(watch_fixture, environment_turns_it_off) {
  ::setenv("KOV_WATCH", "off", 1);
  EXPECT_EQ(posix::watch_mode_from_environment(), posix::watch_mode::off);
  ::setenv("KOV_WATCH", "on", 1);
  EXPECT_EQ(posix::watch_mode_from_environment(), posix::watch_mode::automatic);
  ::unsetenv("KOV_WATCH");
  EXPECT_EQ(posix::watch_mode_from_environment(), posix::watch_mode::automatic);
}

// Files left in place are found by every pass, from the kept names.
TEST_F(watch_fixture, files_left_in_place_are_found_again_without_a_read) {
  touch(inbox() / "a.trg");
  touch(inbox() / "b.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  for (int round = 0; round < 3; ++round) expect_as_full_pass(w, "round " + std::to_string(round));
  EXPECT_EQ(w.kept_passes(), 3u);
  EXPECT_EQ(w.full_reads(), 1u);
}

// Another pattern over the same directory is read, not answered from the old one.
TEST_F(watch_fixture, another_pattern_is_read) {
  touch(inbox() / "a.dat");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  EXPECT_EQ(w.findfirst(pattern().c_str(), blk, 0), -1);
  EXPECT_EQ(w.findfirst((inbox() / "*.dat").string().c_str(), blk, 0), 0);
  EXPECT_EQ(blk.ff_name, "a.dat");
  EXPECT_EQ(w.full_reads(), 2u);
}

// The plain wait (the Enable Delay, the settle waits) is never cut short by a file arriving;
// only the pause at the end of a poll ends early.
TEST_F(watch_fixture, the_wait_after_a_match_is_never_cut_short) {
  touch(inbox() / "a.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  ASSERT_EQ(w.findfirst(pattern().c_str(), blk, 0), 0);
  touch(inbox() / "b.trg");
  auto start = std::chrono::steady_clock::now();
  posix::whole_sleep(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  start = std::chrono::steady_clock::now();
  posix::key_waits no_keyboard;
  w.pause(30, no_keyboard);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "the arrival did not end the pause";
}

// A pass continues over minutes in the runner; once its path names another directory (the old
// one renamed away, a new one put in its place) it ends instead of reporting files of the old
// one under the path.
struct replaced_case {
  const char* label;
  std::function<void(watch_fixture&)> replace;
};

void PrintTo(const replaced_case& c, std::ostream* os) { *os << c.label; }

class pass_path_replaced : public watch_fixture,
                           public testing::WithParamInterface<replaced_case> {};

TEST_P(pass_path_replaced, ends_the_pass) {
  for (const char* n : {"a.trg", "b.trg", "c.trg"}) touch(inbox() / n);
  ffblk blk;
  ASSERT_EQ(posix::findfirst(pattern().c_str(), blk, 0), 0);
  GetParam().replace(*this);
  EXPECT_EQ(posix::findnext(blk), -1) << "reported " << blk.ff_name;
  EXPECT_EQ(blk.ff_reserved, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    search, pass_path_replaced,
    testing::Values(replaced_case{"renamed_and_made_again",
                                  [](watch_fixture& f) {
                                    fs::rename(f.inbox(), f.root / "old");
                                    fs::create_directory(f.inbox());
                                  }},
                    replaced_case{"renamed_away",
                                  [](watch_fixture& f) { fs::rename(f.inbox(), f.root / "old"); }},
                    replaced_case{"replaced_by_a_symlink",
                                  [](watch_fixture& f) {
                                    fs::rename(f.inbox(), f.root / "old");
                                    fs::create_directory_symlink(f.elsewhere(), f.inbox());
                                  }}),
    [](const auto& p) { return std::string(p.param.label); });

// Through a symbolic link that keeps naming the same directory, the pass goes on.
TEST_F(watch_fixture, pass_through_a_link_to_the_same_directory_goes_on) {
  for (const char* n : {"a.trg", "b.trg"}) touch(elsewhere() / n);
  fs::remove(inbox());
  fs::create_directory_symlink(elsewhere(), inbox());
  ffblk blk;
  ASSERT_EQ(posix::findfirst(pattern().c_str(), blk, 0), 0);
  EXPECT_EQ(posix::findnext(blk), 0);
  EXPECT_EQ(posix::findnext(blk), -1);
}

}  // namespace
