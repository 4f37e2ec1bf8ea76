// The folder watch of the Windows host, on a real folder: which change notices can alter what a
// search finds, when a pass may answer unread, and what ends a pause.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "platform/win32/watch.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::change;
using platform::win32::change_of;
using platform::win32::folder_watch;

TEST(win32_change_of, only_names_the_pattern_could_match_count) {
  struct row {
    unsigned long action;
    const wchar_t* name;
    const char* pattern;
    change want;
  };
  const row rows[] = {
      {FILE_ACTION_ADDED, L"go.trg", "*.trg", change::arrival},
      {FILE_ACTION_RENAMED_NEW_NAME, L"go.trg", "*.trg", change::arrival},
      {FILE_ACTION_MODIFIED, L"go.trg", "*.trg", change::arrival},  // e.g. no longer hidden
      {FILE_ACTION_REMOVED, L"go.trg", "*.trg", change::touch},
      {FILE_ACTION_RENAMED_OLD_NAME, L"go.trg", "*.trg", change::touch},
      {FILE_ACTION_ADDED, L"go.tmp", "*.trg", change::none},
      {FILE_ACTION_REMOVED, L"name00001.dat", "*.trg", change::none},
      // Windows' case rule, beyond ASCII, as the search itself matches.
      {FILE_ACTION_ADDED, L"CAF\u00c9 1.TRG", "caf\xc3\xa9*.trg", change::arrival},
      {FILE_ACTION_ADDED, L"cafe 1.trg", "caf\xc3\xa9*.trg", change::none},
      // A short name may be any long name.
      {FILE_ACTION_ADDED, L"CAF~1.TRG", "caf\xc3\xa9*.trg", change::arrival},
      {FILE_ACTION_REMOVED, L"LONGNA~1", "*.trg", change::touch},
  };
  for (const row& r : rows)
    EXPECT_EQ(change_of(r.action, r.name, r.pattern), r.want)
        << platform::win32::narrow(r.name) << " for " << r.pattern << ", action " << r.action;
}

class win32_watch : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("kov_win32_watch_" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base);
    fs::create_directories(base / "inbox");
    for (int i = 0; i < 50; ++i) make("name" + std::to_string(i) + ".dat");
    dir = (base / "inbox").string();
  }
  void TearDown() override { fs::remove_all(base); }

  void make(const std::string& name) { std::ofstream(base / "inbox" / name).put('x'); }

  // Waits until the watch has notices in (at most 10 s), then takes them and any that follow
  // within half a second: the changes just made may come in more than one batch.
  static bool notices_in(folder_watch& w) {
    if (w.changes() == nullptr) return false;
    const bool in = WaitForSingleObject(w.changes(), 10000) == WAIT_OBJECT_0;
    do w.drain();
    while (w.changes() != nullptr && WaitForSingleObject(w.changes(), 500) == WAIT_OBJECT_0);
    return in;
  }

  // A pass that reads the folder and finds nothing, as the search makes it.
  static void empty_pass(folder_watch& w, const std::string& dir) {
    ASSERT_FALSE(w.unchanged(dir, "*.trg"));
    w.pass_ended(true);
  }

  fs::path base;
  std::string dir;
};

TEST_F(win32_watch, an_idle_folder_is_answered_unread_until_a_matching_name_comes) {
  folder_watch w(true);
  empty_pass(w, dir);
  ASSERT_TRUE(w.watching());
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));
  EXPECT_EQ(w.full_reads(), 1u);
  EXPECT_EQ(w.answered_unread(), 2u);

  // Other names come and go: still unread, and no pause ends for them.
  make("other.tmp");
  fs::remove(base / "inbox" / "name3.dat");
  ASSERT_TRUE(notices_in(w));
  EXPECT_FALSE(w.take_arrival());
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));

  make("GO.TRG");
  ASSERT_TRUE(notices_in(w));
  EXPECT_FALSE(w.idle());
  EXPECT_TRUE(w.take_arrival());
  EXPECT_TRUE(w.take_arrival());  // every pause ends for it until a read begins
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  EXPECT_FALSE(w.take_arrival());  // the read sees it
  EXPECT_EQ(w.full_reads(), 2u);
}

TEST_F(win32_watch, a_pass_that_found_a_file_or_a_new_pattern_reads_again) {
  make("held.trg");
  folder_watch w(true);
  ASSERT_FALSE(w.unchanged(dir, "*.trg"));
  w.found();  // the pass reported held.trg: what it proves does not last
  w.pass_ended(true);
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  w.found();
  w.pass_ended(true);
  fs::remove(base / "inbox" / "held.trg");
  ASSERT_TRUE(notices_in(w));
  EXPECT_FALSE(w.take_arrival());
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  w.pass_ended(true);
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));
  // Another pattern: its first pass reads.
  EXPECT_FALSE(w.unchanged(dir, "*.go"));
  w.pass_ended(true);
  EXPECT_TRUE(w.unchanged(dir, "*.go"));
  fs::rename(base / "inbox" / "name7.dat", base / "inbox" / "name7.go");
  ASSERT_TRUE(notices_in(w));
  EXPECT_TRUE(w.take_arrival());
  EXPECT_FALSE(w.unchanged(dir, "*.go"));
}

TEST_F(win32_watch, a_pass_that_proves_nothing_lasting_is_not_idle) {
  folder_watch w(true);
  ASSERT_FALSE(w.unchanged(dir, "*.trg"));
  w.passed_over();  // another runner held a match, and may let go of it unseen
  w.pass_ended(true);
  EXPECT_FALSE(w.idle());
  EXPECT_TRUE(w.held_back());  // a pause of 0 waits a second at most
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  EXPECT_FALSE(w.held_back());
  w.pass_ended(false);  // the read failed part way
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
}

// The runner tells the watch which files the pass reported it did not take: a pass whose files
// were all held by other runners or gone proves what a pass that found nothing proves, except
// that held files may be let go unseen.
TEST_F(win32_watch, files_reported_but_not_taken_count_as_not_found) {
  const struct {
    const char* what;
    int found;
    std::vector<bool> not_taken;  // held, for each file the runner did not take
    bool idle, held_back;
  } rows[] = {
      {"one found and taken", 1, {}, false, false},
      {"one found, gone before its claim", 1, {false}, true, false},
      {"one found, held by another runner", 1, {true}, false, true},
      {"two found, one held, the other taken", 2, {true}, false, false},
      {"two found, one gone, one held", 2, {false, true}, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    folder_watch w(true);
    ASSERT_FALSE(w.unchanged(dir, "*.trg"));
    for (int i = 0; i < r.found; ++i) w.found();
    for (const bool held : r.not_taken) w.not_taken(held);
    w.pass_ended(true);
    EXPECT_EQ(w.idle(), r.idle);
    EXPECT_EQ(w.held_back(), r.held_back);
  }
}

TEST_F(win32_watch, another_folder_put_at_the_path_is_read) {
  folder_watch w(true);
  empty_pass(w, dir);
  ASSERT_TRUE(w.unchanged(dir, "*.trg"));
  fs::rename(base / "inbox", base / "old");
  fs::create_directories(base / "inbox");
  EXPECT_FALSE(w.names_watched_folder());
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  w.pass_ended(true);
  EXPECT_TRUE(w.names_watched_folder());
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));
  // The old folder's notices no longer count.
  std::ofstream(base / "old" / "late.trg").put('x');
  make("new.tmp");
  ASSERT_TRUE(notices_in(w));
  EXPECT_TRUE(w.unchanged(dir, "*.trg"));
}

// The pass goes on with its other files without a pause, and a new pass, which sees the file,
// starts at once after it.
TEST_F(win32_watch, an_arrival_during_a_pass_ends_every_pause_until_a_new_pass_reads) {
  make("first.trg");
  make("second.trg");
  folder_watch w(true);
  ASSERT_FALSE(w.unchanged(dir, "*.trg"));
  w.found();
  make("late.trg");  // after the read began: this pass may not see it
  ASSERT_TRUE(notices_in(w));
  EXPECT_TRUE(w.take_arrival());  // the pause after first.trg's commands
  w.found();
  EXPECT_TRUE(w.take_arrival());  // the one after second.trg's
  w.pass_ended(true);
  EXPECT_TRUE(w.take_arrival());  // and the one after the pass
  EXPECT_FALSE(w.unchanged(dir, "*.trg"));
  EXPECT_FALSE(w.take_arrival());
}

TEST_F(win32_watch, missing_folders_and_a_watch_turned_off_read_every_time) {
  folder_watch off(false);
  empty_pass(off, dir);
  EXPECT_FALSE(off.watching());
  EXPECT_FALSE(off.unchanged(dir, "*.trg"));
  EXPECT_EQ(off.answered_unread(), 0u);

  folder_watch w(true);
  const std::string missing = (base / "none").string();
  empty_pass(w, missing);
  EXPECT_FALSE(w.watching());
  EXPECT_FALSE(w.unchanged(missing, "*.trg"));
}

}  // namespace
