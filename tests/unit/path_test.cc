// A search pattern taken apart into the directory the search reads and the name part, as the
// search, the watch, the runner's found path and the fake directory all take it.
#include "platform/path.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// One pattern and the three strings expected from it. In each row dir_as_written followed by name
// gives the pattern back, while dir is the form to open: "." when no separator is present.
struct split_case {
  const char* pattern;
  const char* dir;
  const char* name;
  const char* dir_as_written;
};

// The array's length is deduced, so a table can grow without a count to update. Failures carry the
// pattern and don't stop the later rows.
template <std::size_t n>
void expect_splits(const split_case (&cases)[n]) {
  for (const split_case& c : cases) {
    const platform::pattern_parts parts = platform::split_pattern(c.pattern);
    EXPECT_EQ(parts.dir, c.dir) << c.pattern;
    EXPECT_EQ(parts.name, c.name) << c.pattern;
    EXPECT_EQ(parts.dir_as_written, c.dir_as_written) << c.pattern;
  }
}

// Just one separator is dropped from dir, so "in//a" gives "in/", and a root keeps its own.
TEST(split_pattern, reads_the_directory_before_the_last_separator) {
  const split_case cases[] = {
      {"in/*.trg", "in", "*.trg", "in/"},
      {"*.trg", ".", "*.trg", ""},
      {"/go.trg", "/", "go.trg", "/"},
      {"//a.trg", "/", "a.trg", "//"},
      {"in/sub/x/*.trg", "in/sub/x", "*.trg", "in/sub/x/"},
      {"in/", "in", "", "in/"},
      {"/", "/", "", "/"},
      {"", ".", "", ""},
      {"in//a", "in/", "a", "in//"},
  };
  expect_splits(cases);
}

#ifdef _WIN32
// "C:\go.trg" must give "C:\", since a bare "C:" means that drive's current directory. A colon
// doesn't split.
TEST(split_pattern, takes_either_slash_and_keeps_a_drive_root_whole) {
  const split_case cases[] = {
      {"C:\\in\\*.trg", "C:\\in", "*.trg", "C:\\in\\"},
      {"C:\\go.trg", "C:\\", "go.trg", "C:\\"},
      {"C:/go.trg", "C:/", "go.trg", "C:/"},
      {"in/sub\\*.trg", "in/sub", "*.trg", "in/sub\\"},
      {"\\go.trg", "\\", "go.trg", "\\"},
      {"C:go.trg", ".", "C:go.trg", ""},
  };
  expect_splits(cases);
}
#else
// Only the "/" splits here.
TEST(split_pattern, a_backslash_is_part_of_a_name_here) {
  const platform::pattern_parts parts = platform::split_pattern("in\\x/a\\b");
  EXPECT_EQ(parts.dir, "in\\x");
  EXPECT_EQ(parts.name, "a\\b");
}
#endif

}  // namespace
