// kov.cfg's load sequence on Windows, with real files under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config_io.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

// These tests run load_config and save_config against real files in a scratch directory and
// compare the results with the raw bytes on disk. Each test gets that directory from SetUp and
// loses it in TearDown; the process id in its name keeps concurrent runs apart. The hooks gather
// printed messages in `out` and requested delays in `slept`, so no test really waits. The saving
// tests first load a file, then hand the resulting place back to save_config, which uses it to
// tell whether the same file is still there.
struct win32_config : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kov_win32_config_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The é, given as UTF-8 bytes, makes every path cross the conversion between wide and narrow
  // text.
  fs::path cfg_path() const { return dir / fs::u8path("k\xc3\xa9.cfg"); }
  std::string cfg() const { return platform::win32::narrow(cfg_path().wstring()); }
  std::string bytes() const {
    std::ifstream in(cfg_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir;
  std::string out, err;
  std::vector<unsigned> slept;
  load_hooks hooks{[this](const char* s) { out += s; },
                   [this](unsigned short s) { slept.push_back(s); }};
};

TEST_F(win32_config, missing_file_is_announced_created_zero_filled_and_read) {
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_EQ(out, " KORVALENTH Configuration file not found, creating one....\n");
  // One pause of 2 is requested after the message; a second call would lengthen the vector and
  // fail here.
  EXPECT_EQ(slept, std::vector<unsigned>{2});
  EXPECT_TRUE(loaded.info.created);
  EXPECT_EQ(bytes(), std::string(record_size, '\0'));
  const config_record zero{};
  EXPECT_EQ(std::memcmp(&loaded.record, &zero, sizeof zero), 0);
  // Nothing but kov.cfg is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// (A read-only kov.cfg is not checked here: Wine running as root opens it for writing.)
TEST_F(win32_config, existing_file_loads_without_message_and_stays_unchanged) {
  std::string record(record_size, '\0');
  // Only the five characters are copied; the zero fill behind them ends the string. The target
  // field starts at byte 120.
  std::memcpy(record.data() + 120, "*.trg", 5);
  record[880] = 7;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // load_config opens the file.
  std::ofstream(cfg_path(), std::ios::binary) << record;
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(loaded.info.created);
  EXPECT_FALSE(loaded.info.read_only);
  EXPECT_STREQ(loaded.record.target, "*.trg");
  EXPECT_EQ(loaded.record.detect_delay, 7);
  EXPECT_EQ(bytes(), record);
}

TEST_F(win32_config, a_directory_in_its_place_or_a_missing_directory_is_an_error) {
  fs::create_directories(cfg_path());
  load_result there = load_config({cfg().c_str(), hooks});
  EXPECT_FALSE(there.loaded);
  EXPECT_NE(there.error.find(cfg()), std::string::npos) << there.error;
  fs::remove(cfg_path());

  const std::string nowhere = platform::win32::narrow((dir / "no" / "kov.cfg").wstring());
  out.clear();
  there = load_config({nowhere.c_str(), hooks});
  EXPECT_FALSE(there.loaded);
  // rfind with position 0 can match only at the start, so the error must begin with the path and a
  // colon.
  EXPECT_EQ(there.error.rfind(nowhere + ": ", 0), 0u) << there.error;
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// ---- saving ----

struct win32_save : win32_config {
  // A kov.cfg holding `target`, loaded into `place` as the form loads it.
  void load_with_target(const char* target) {
    std::string record(record_size, '\0');
    std::memcpy(record.data() + 120, target, std::strlen(target));
    std::ofstream(cfg_path(), std::ios::binary) << record;
    load_result found = load_config({cfg().c_str(), hooks});
    ASSERT_TRUE(found.loaded) << found.error;
    loaded = found.record;
    // The place belongs to this one load. Saving through it succeeds only while the path still
    // leads to the file that was loaded.
    place = std::move(found.place);
  }
  // Counts everything in the directory, so a temporary file left by a save shows up as an extra
  // entry.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  config_record loaded{};
  config_place place;
};

TEST_F(win32_save, replaces_the_loaded_file_with_the_new_record_and_leaves_nothing_beside_it) {
  load_with_target("*.old");
  config_record next = loaded;
  std::strcpy(next.target, "*.new");
  next.enable_delay = 3;
  ASSERT_TRUE(save_config(next, place, &err)) << err;
  unsigned char want[record_size];
  // The expected bytes come from the record's own serialiser, not from the struct's memory.
  record_to_bytes(next, want);
  EXPECT_EQ(bytes(), std::string(reinterpret_cast<const char*>(want), record_size));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(win32_save, the_replaced_file_keeps_its_attributes) {
  load_with_target("*.old");
  const std::wstring w = cfg_path().wstring();
  ASSERT_TRUE(SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
  // The attribute is read back because a file system may accept the call yet drop the flag; the
  // test is then skipped, not failed.
  if ((GetFileAttributesW(w.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0)
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  ASSERT_TRUE(save_config(loaded, place, &err)) << err;
  EXPECT_NE(GetFileAttributesW(w.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(win32_save, a_file_put_in_the_loaded_ones_place_is_not_replaced) {
  load_with_target("*.old");
  const std::string other(record_size, 'o');
  // Renaming keeps the loaded file in existence, hence two entries at the end. The newcomer has
  // the same size, so length alone cannot give it away.
  fs::rename(cfg_path(), dir / "moved.cfg");
  std::ofstream(cfg_path(), std::ios::binary) << other;
  ASSERT_FALSE(save_config(loaded, place, &err));
  EXPECT_EQ(err, cfg() + " changed since it was loaded");
  EXPECT_EQ(bytes(), other);
  EXPECT_EQ(entries(), 2u);
}

// Saving through a place refuses a missing file, whereas saving by path creates one.
TEST_F(win32_save, a_removed_file_is_not_made_again) {
  load_with_target("*.old");
  fs::remove(cfg_path());
  ASSERT_FALSE(save_config(loaded, place, &err));
  EXPECT_EQ(err, cfg() + " changed since it was loaded");
  EXPECT_FALSE(fs::exists(cfg_path()));
}

TEST_F(win32_save, a_file_with_a_second_name_is_written_in_place_so_both_names_see_it) {
  load_with_target("*.old");
  const fs::path second = dir / "second.cfg";
  // With two hard links, swapping in a new file would leave the second name on the old contents,
  // so the save must write into the existing file.
  ASSERT_TRUE(CreateHardLinkW(second.wstring().c_str(), cfg_path().wstring().c_str(), nullptr));
  config_record next = loaded;
  std::strcpy(next.target, "*.both");
  ASSERT_TRUE(save_config(next, place, &err)) << err;
  std::ifstream in(second, std::ios::binary);
  const std::string through_second{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  EXPECT_EQ(through_second, bytes());
  // Six characters plus the terminator make 7 bytes; the explicit length keeps the zero in the
  // expected string.
  EXPECT_EQ(bytes().substr(120, 7), std::string("*.both\0", 7));
}

TEST_F(win32_save, by_path_creates_a_missing_file_and_fails_with_the_reason_where_it_cannot) {
  config_record c{};
  std::strcpy(c.dos1, "echo new");
  ASSERT_TRUE(save_config(c, cfg().c_str(), &err)) << err;
  // dos1 starts at byte 240; "echo new" is 8 characters, and the ninth byte is its terminator.
  EXPECT_EQ(bytes().substr(240, 9), std::string("echo new\0", 9));
  EXPECT_EQ(bytes().size(), record_size);

  const std::string nowhere = platform::win32::narrow((dir / "no" / "kov.cfg").wstring());
  EXPECT_FALSE(save_config(c, nowhere.c_str(), &err));
  EXPECT_EQ(err, nowhere + ": No such file or directory");

  // The file saved above must go first, since a directory cannot be created under a name a file
  // holds.
  fs::remove(cfg_path());
  fs::create_directories(cfg_path());
  EXPECT_FALSE(save_config(c, cfg().c_str(), &err));
  EXPECT_EQ(err, cfg() + ": Is a directory");
}

}  // namespace
