// The Windows host's text: record text (code page 437) to the programs' UTF-8 and back, and
// UTF-8 to the UTF-16 of the system calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"
#include "platform/win32/text.h"

namespace {

TEST(win32_charset, code_page_text_round_trips_through_utf8) {
  struct row {
    std::string cp437, host;
  };
  const row rows[] = {
      {"plain\\inbox *.trg", "plain\\inbox *.trg"},
      {"caf\x82", "caf\xc3\xa9"},                        // e acute
      {"\xb3\t\x01", "\xe2\x94\x82\t\x01"},              // box line; control bytes stay themselves
      {"\xe0\xfe\xff", "\xce\xb1\xe2\x96\xa0\xc2\xa0"},  // alpha, square, no-break space
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform::cp437_to_host(r.cp437), r.host) << r.cp437;
    std::string back, err;
    ASSERT_TRUE(platform::host_to_cp437(r.host, &back, &err)) << r.host << ": " << err;
    EXPECT_EQ(back, r.cp437);
  }
  EXPECT_TRUE(platform::host_is_utf8());
  EXPECT_FALSE(platform::host_is_ascii());
}

TEST(win32_charset, characters_code_page_437_lacks_and_broken_utf8_are_refused) {
  for (const char* text : {"\xe2\x82\xac", "x\xc3\xb8", "\xc3", "\xff", "\xc0\xaf", "\xed\xa0\x80",
                           "\xf0\x9f\x98\x80"}) {
    // euro, o slash, cut, bad byte, overlong '/', a surrogate, an emoji
    std::string out = "kept", err;
    EXPECT_FALSE(platform::host_to_cp437(text, &out, &err)) << text;
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(err.empty());
  }
}

TEST(win32_charset, utf8_and_utf16_convert_both_ways) {
  const std::string utf8 = "caf\xc3\xa9 %PATH% & \xf0\x9f\x98\x80";
  const std::wstring utf16 = L"caf\u00e9 %PATH% & \U0001F600";
  EXPECT_EQ(platform::win32::widen(utf8), utf16);
  EXPECT_EQ(platform::win32::narrow(utf16), utf8);
  EXPECT_EQ(platform::win32::widen(""), L"");
  EXPECT_EQ(platform::win32::narrow(L""), "");
}

}  // namespace
