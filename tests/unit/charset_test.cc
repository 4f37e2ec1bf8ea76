/*
 * Checks the conversion between code page 437 bytes and the host's encoding under UTF-8, plain C
 * and Latin-1 locales. Each test sets up its locale before it calls the platform functions,
 * because their answers depend on it.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/latin1_locale.h"
#include "support/locale_scope.h"

namespace {

TEST(charset, utf8_round_trip_of_code_page_text) {
  locale_scope scope("C.UTF-8");
  ASSERT_TRUE(scope.ok);
  struct row {
    std::string cp437, host;
  };
  // "\x81" and "ber" are separate literals because a hex escape takes every hex digit that
  // follows, and b and e are hex digits.
  const row rows[] = {
      {"plain/inbox *.trg", "plain/inbox *.trg"},
      {"caf\x82", "caf\xc3\xa9"},  // e acute
      {"\x81"
       "ber",
       "\xc3\xbc"
       "ber"},                               // u umlaut
      {"\xb3\t\x01", "\xe2\x94\x82\t\x01"},  // box line; control bytes stay themselves
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform::cp437_to_host(r.cp437), r.host) << r.cp437;
    // The way back must give the original bytes: 0x82 becomes C3 A9 and then 0x82 again.
    std::string back, err;
    ASSERT_TRUE(platform::host_to_cp437(r.host, &back, &err)) << r.host << ": " << err;
    EXPECT_EQ(back, r.cp437);
  }
}

TEST(charset, characters_code_page_437_lacks_are_refused) {
  locale_scope scope("C.UTF-8");
  ASSERT_TRUE(scope.ok);
  for (const char* text :
       {"\xe2\x82\xac", "x\xc3\xb8", "\xc3", "\xff"}) {  // euro, o slash, cut, bad
    // The preset value shows that a refusal leaves the output alone, even for "x\xc3\xb8", whose
    // first character could be converted.
    std::string out = "kept", err;
    EXPECT_FALSE(platform::host_to_cp437(text, &out, &err)) << text;
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(err.empty());
  }
}

TEST(charset, ascii_locale_passes_bytes_unchanged) {
  locale_scope scope("C");
  ASSERT_TRUE(scope.ok);
  EXPECT_TRUE(platform::host_is_ascii());
  // 0x82 is outside ASCII, yet it passes through both ways as it is.
  EXPECT_EQ(platform::cp437_to_host("caf\x82"), "caf\x82");
  std::string out, err;
  ASSERT_TRUE(platform::host_to_cp437("caf\x82", &out, &err));
  EXPECT_EQ(out, "caf\x82");
}

// Latin-1: one byte a character; what it lacks (box lines, Greek) becomes '?' on the way out and
// is refused on the way in.
TEST(charset, latin1_locale_converts_and_marks_what_it_lacks) {
  locale_scope scope("C");
  // Latin-1 may not be available on the machine, in which case the test is skipped with the
  // reason.
  if (!test_support::use_latin1_here()) GTEST_SKIP() << test_support::latin1().why_not;
  EXPECT_FALSE(platform::host_is_ascii());
  EXPECT_FALSE(platform::host_is_utf8());
  // 0x82 has a Latin-1 form, E9; 0xB3 and 0xE0 have none and give one '?' each, while the tab
  // stays.
  EXPECT_EQ(platform::cp437_to_host("caf\x82 \xb3\xe0\t"), "caf\xe9 ??\t");
  std::string out, err;
  ASSERT_TRUE(platform::host_to_cp437("caf\xe9 \xfc", &out, &err)) << err;
  EXPECT_EQ(out, "caf\x82 \x81");
  out = "kept";
  EXPECT_FALSE(platform::host_to_cp437("\xf8", &out, &err));  // o slash: not in code page 437
  EXPECT_EQ(out, "kept");
}

TEST(charset, utf8_is_told_apart) {
  {
    // The braces end this scope before the C locale is set up below.
    locale_scope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok);
    EXPECT_TRUE(platform::host_is_utf8());
    EXPECT_FALSE(platform::host_is_ascii());
  }
  locale_scope scope("C");
  EXPECT_FALSE(platform::host_is_utf8());
}

}  // namespace
