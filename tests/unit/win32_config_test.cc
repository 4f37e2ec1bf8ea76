// kov.cfg's load sequence on Windows, with real files under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "platform/win32_text.h"

namespace {

namespace fs = std::filesystem;

struct win32_config : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kov_win32_config_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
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
  config_record c;
  std::memset(&c, 'x', sizeof c);
  load_info info;
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), &info, &err)) << err;
  EXPECT_EQ(out, " KORVALENTH Configuration file not found, creating one....\n");
  EXPECT_EQ(slept, std::vector<unsigned>{2});
  EXPECT_TRUE(info.created);
  EXPECT_EQ(bytes(), std::string(record_size, '\0'));
  const config_record zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
  // Nothing but kov.cfg is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// (A read-only kov.cfg is not checked here: Wine running as root opens it for writing.)
TEST_F(win32_config, existing_file_loads_without_message_and_stays_unchanged) {
  std::string record(record_size, '\0');
  std::memcpy(record.data() + 120, "*.trg", 5);
  record[880] = 7;
  std::ofstream(cfg_path(), std::ios::binary) << record;
  config_record c{};
  load_info info;
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), &info, &err)) << err;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(info.created);
  EXPECT_FALSE(info.read_only);
  EXPECT_STREQ(c.target, "*.trg");
  EXPECT_EQ(c.detect_delay, 7);
  EXPECT_EQ(bytes(), record);
}

TEST_F(win32_config, a_directory_in_its_place_or_a_missing_directory_is_an_error) {
  fs::create_directories(cfg_path());
  config_record c{};
  EXPECT_FALSE(load_config(c, hooks, cfg().c_str(), nullptr, &err));
  EXPECT_NE(err.find(cfg()), std::string::npos) << err;
  fs::remove(cfg_path());

  const std::string nowhere = platform::win32::narrow((dir / "no" / "kov.cfg").wstring());
  out.clear();
  EXPECT_FALSE(load_config(c, hooks, nowhere.c_str(), nullptr, &err));
  EXPECT_EQ(err.rfind(nowhere + ": ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
