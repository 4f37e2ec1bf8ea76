// The change-aware search on real directories: after every change a table of cases makes, the
// watched search answers what a fresh full pass answers, and it leaves an unchanged directory
// unread only where that cannot hide a file.
#include "platform/posix/watch.h"

#include <gtest/gtest.h>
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
    char tmpl[] = "/tmp/kov_watch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directory(inbox());
    fs::create_directory(elsewhere());
  }
  void TearDown() override { fs::remove_all(root); }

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

  fs::path root;
};

// A change the watched search must see, made between two polls of an otherwise idle inbox.
struct change_case {
  const char* label;
  std::function<void(watch_fixture&)> before;  // before the first poll
  std::function<void(watch_fixture&)> change;
  std::vector<std::string> found;  // what a full pass finds after the change
  bool unread_while_idle;          // before the change, a poll leaves the inbox unread
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.label; }

const change_case change_cases[] = {
    {"created", nullptr, [](watch_fixture& f) { f.touch(f.inbox() / "a.trg"); }, {"a.trg"}, true},
    {"other_name_created",
     nullptr,
     [](watch_fixture& f) { f.touch(f.inbox() / "a.txt"); },
     {},
     true},
    {"renamed_in",
     [](watch_fixture& f) { f.touch(f.elsewhere() / "m.trg"); },
     [](watch_fixture& f) { fs::rename(f.elsewhere() / "m.trg", f.inbox() / "m.trg"); },
     {"m.trg"},
     true},
    {"renamed_within",
     [](watch_fixture& f) { f.touch(f.inbox() / "m.tmp"); },
     [](watch_fixture& f) { fs::rename(f.inbox() / "m.tmp", f.inbox() / "M.TRG"); },
     {"M.TRG"},
     true},
    {"hard_link_added",
     [](watch_fixture& f) { f.touch(f.elsewhere() / "data"); },
     [](watch_fixture& f) { fs::create_hard_link(f.elsewhere() / "data", f.inbox() / "h.trg"); },
     {"h.trg"},
     true},
    // The link's target appears without a change to the inbox: it is read on every poll.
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
    // A matching directory cannot become a file in place: the inbox stays unread.
    {"matching_directory_beside",
     [](watch_fixture& f) { fs::create_directory(f.inbox() / "folder.trg"); },
     [](watch_fixture& f) { f.touch(f.inbox() / "x.trg"); },
     {"x.trg"},
     true},
    {"matching_directory_replaced_by_a_file",
     [](watch_fixture& f) { fs::create_directory(f.inbox() / "folder.trg"); },
     [](watch_fixture& f) {
       fs::remove(f.inbox() / "folder.trg");
       f.touch(f.inbox() / "folder.trg");
     },
     {"folder.trg"},
     true},
    {"hidden_name_created",
     nullptr,
     [](watch_fixture& f) { f.touch(f.inbox() / ".x.trg"); },
     {},
     true},
    {"directory_replaced_by_another",
     nullptr,
     [](watch_fixture& f) {
       fs::create_directory(f.root / "other");
       f.touch(f.root / "other" / "r.trg");
       fs::rename(f.root / "other", f.inbox());
     },
     {"r.trg"},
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
  ffblk blk;
  EXPECT_EQ(w.findfirst(p.c_str(), blk, 0), -1);
  EXPECT_TRUE(w.watching());
  EXPECT_EQ(w.full_reads(), 1u);
  EXPECT_EQ(w.findfirst(p.c_str(), blk, 0), -1);
  EXPECT_EQ(w.answered_unread(), c.unread_while_idle ? 1u : 0u);
  EXPECT_EQ(w.full_reads(), c.unread_while_idle ? 1u : 2u);

  c.change(*this);
  const unsigned long reads = w.full_reads();
  auto seen = whole_pass([&](ffblk& b) { return w.findfirst(p.c_str(), b, 0); },
                         [&](ffblk& b) { return w.findnext(b); });
  EXPECT_EQ(seen, c.found);
  EXPECT_EQ(w.full_reads(), reads + 1) << "the change was not read";
  expect_as_full_pass(w, "once more");
}

INSTANTIATE_TEST_SUITE_P(watch, watched_search_change, testing::ValuesIn(change_cases),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(watch_fixture, off_reads_on_every_poll) {
  posix::watched_search w(posix::watch_mode::off);
  const std::string p = pattern();
  ffblk blk;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.findfirst(p.c_str(), blk, 0), -1);
  EXPECT_EQ(w.full_reads(), 3u);
  EXPECT_EQ(w.answered_unread(), 0u);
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

// A pass that found files is followed by a full read, whatever the events say.
TEST_F(watch_fixture, a_pass_that_found_files_is_read_again) {
  touch(inbox() / "a.trg");
  touch(inbox() / "b.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  for (int round = 0; round < 3; ++round) expect_as_full_pass(w, "round " + std::to_string(round));
  EXPECT_EQ(w.answered_unread(), 0u);
  EXPECT_EQ(w.full_reads(), 3u);
}

// Another pattern over the same directory is read, not answered from the old one.
TEST_F(watch_fixture, another_pattern_is_read) {
  touch(inbox() / "a.dat");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  EXPECT_EQ(w.findfirst(pattern().c_str(), blk, 0), -1);
  EXPECT_EQ(w.findfirst((inbox() / "*.dat").string().c_str(), blk, 0), 0);
  EXPECT_EQ(blk.ff_name, "a.dat");
}

// The enable delay follows a search that found a file: a file arriving meanwhile does not cut
// it short (only the pause at the end of a poll ends early).
TEST_F(watch_fixture, the_wait_after_a_match_is_never_cut_short) {
  touch(inbox() / "a.trg");
  posix::watched_search w(posix::watch_mode::automatic);
  ffblk blk;
  ASSERT_EQ(w.findfirst(pattern().c_str(), blk, 0), 0);
  touch(inbox() / "b.trg");
  auto start = std::chrono::steady_clock::now();
  w.sleep(1, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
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
