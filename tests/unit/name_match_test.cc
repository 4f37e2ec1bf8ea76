// "?" in a file-name pattern is one character of the locale's set: in UTF-8, all the bytes of
// one character, never part of one.
#include "platform/name_match.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

struct match_case {
  const char* pattern;
  const char* name;
  bool matches;
};

TEST(name_match, question_mark_is_one_utf8_character) {
  const match_case cases[] = {
      {"caf?", "caf\xc3\xa9", true},      // é: two bytes, one character
      {"caf??", "caf\xc3\xa9", false},    // not two
      {"?", "\xe2\x82\xac", true},        // €: three bytes
      {"*??", "\xe2\x82\xac", false},     // a star gives back whole characters only
      {"*?", "x\xe2\x82\xac", true},      //
      {"b?.trg", "b\xc3\xa9.trg", true},  //
      {"?\xc3\xa9", "a\xc3\xa9", true},   // the rest of the pattern byte for byte
      {"caf\xc3\xa9*", "caf\xc3\xa9.trg", true},
      {"*.*", "caf\xc3\xa9", true},  // the ".*" rule still holds
      {"??", "\xc3\xa9\xc3\xa9", true},
      {"???", "\xc3\xa9\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::name_matches(c.pattern, c.name, true), c.matches)
        << c.pattern << " vs " << c.name;
  }
}

TEST(name_match, question_mark_is_one_byte_in_a_single_byte_set) {
  EXPECT_TRUE(platform::name_matches("caf??", "caf\xc3\xa9", false));
  EXPECT_FALSE(platform::name_matches("caf?", "caf\xc3\xa9", false));
  EXPECT_TRUE(platform::name_matches("caf?", "caf\xe9", false));  // é in Latin-1
}

// The search uses the locale's set.
TEST(name_match, the_locale_decides) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "the C.UTF-8 locale is missing";
  EXPECT_TRUE(platform::name_matches("caf?.trg", "caf\xc3\xa9.trg"));
  std::setlocale(LC_CTYPE, "C");
  EXPECT_FALSE(platform::name_matches("caf?.trg", "caf\xc3\xa9.trg"));
}

}  // namespace
