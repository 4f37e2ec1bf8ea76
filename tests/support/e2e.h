// Small pieces the end-to-end tests share: records written with the real kovrec program, the
// terminal-restored check, counting a text's occurrences.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/claim_policy.h"
#include "support/vterm_session.h"

namespace kov_e2e {

// The lock file the runners' claims keep in an inbox (a dot-name: never a trigger).
inline constexpr const char* claim_lock_file = platform::claim_file_name;

// Whether `dir` holds nothing but that lock file.
inline bool inbox_empty(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != claim_lock_file) return false;
  return true;
}

// Writes a record at `path`; `fields` are kovrec's options (--target-dir D --dos1 C ...).
inline void write_record(const std::filesystem::path& path,
                         const std::vector<std::string>& fields) {
  plain_setup setup;
  setup.launch.argv = {KOVREC_BINARY, path.string()};
  setup.launch.argv.insert(setup.launch.argv.end(), fields.begin(), fields.end());
  std::filesystem::path log = path.parent_path() / "kovrec.log";
  setup.stdout_path = log;
  setup.stderr_path = log;
  plain_process p(setup);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->signaled);
  ASSERT_EQ(st->code, 0) << read_file(log);
  std::filesystem::remove(log);
}

// The modes that matter for "the terminal is as it was".
inline void expect_modes_restored(const termios& before, const termios& after) {
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// How often `what` stands in `text`, not overlapping.
// The width of the text's widest line, in characters (UTF-8 continuation bytes not counted).
inline std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0, width = 0;
  for (unsigned char c : text) {
    if (c == '\n') {
      widest = std::max(widest, width);
      width = 0;
    } else if ((c & 0xc0) != 0x80) {
      ++width;
    }
  }
  return std::max(widest, width);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

}  // namespace kov_e2e
