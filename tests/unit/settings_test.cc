// kovcfg --print and --set on their own: how a value is written and read back, and what --set
// refuses.
#include "kovcfg/settings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "support/locale_scope.h"

namespace {

using kovcfg_settings::format_value;
using kovcfg_settings::parse_setting;
using kovcfg_settings::setting;

// A record whose texts hold, between them, every byte from 1 to 255, some more than once.
config_record every_byte_record(int start) {
  config_record c{};
  int b = start;
  for (const record_field& f : record_fields) {
    if (!f.text) continue;
    std::span<char> text = f.text(c);
    // Stops one short of the end, so the last byte stays zero as the terminator.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      text[i] = static_cast<char>(b);
      // Wraps from 255 to 1, since a zero would end the text early.
      b = b == 255 ? 1 : b + 1;
    }
  }
  // The lowest and highest values a 16-bit setting can hold.
  c.detect_delay = -32768;
  c.enable_delay = 32767;
  return c;
}

// Every value --print writes reads back through --set as the same bytes.
void expect_round_trip(const config_record& original) {
  // Starts zeroed, so a field that form_order left out would show as a difference in the final
  // memcmp.
  config_record back{};
  for (const record_field* f : kovcfg_settings::form_order) {
    const std::string line = std::string(f->name) + "=" + format_value(original, *f);
    // One line per setting: no line end inside a value.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    setting s;
    std::string err;
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // record.
    ASSERT_TRUE(parse_setting(line, s, &err)) << line << ": " << err;
    kovcfg_settings::apply(back, s);
  }
  EXPECT_EQ(std::memcmp(&back, &original, sizeof back), 0);
}

TEST(settings, every_record_prints_and_reads_back_exactly) {
  // The two locales take different ways: a character such as byte 0x82 prints as itself in the
  // first and as an escape in the second, yet both must read back to the same byte.
  for (const char* locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    locale_scope scope(locale);
    ASSERT_TRUE(scope.ok);
    for (int start : {1, 100, 200}) expect_round_trip(every_byte_record(start));
    expect_round_trip(config_record{});
  }
}

TEST(settings, values_print_in_the_locales_set_with_escapes) {
  config_record c{};
  // Texts are held in code page 437, where 0x82 is e with an acute accent, written c3 a9 in UTF-8.
  std::strcpy(c.target_dir, "/srv/caf\x82");
  std::strcpy(c.dos1, "a\\b\nc\td\x7f");
  c.detect_delay = -5;
  {
    locale_scope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok);
    EXPECT_EQ(format_value(c, record_field_of<&config_record::target_dir>()), "/srv/caf\xc3\xa9");
    // The backslash is doubled and the line end has its own short escape; other control
    // characters, such as the tab, become \x and two digits.
    EXPECT_EQ(format_value(c, record_field_of<&config_record::dos1>()), "a\\\\b\\nc\\x09d\\x7f");
    // The lines follow the form's order and not the record's: enable comes before dos3 here but
    // after dos4 in the stored bytes.
    EXPECT_EQ(kovcfg_settings::format_settings(c),
              "detect_delay=-5\nenable_delay=0\ntarget_dir=/srv/caf\xc3\xa9\ntarget=\n"
              "dos1=a\\\\b\\nc\\x09d\\x7f\ndos2=\nenable=\ndos3=\ndos4=\n");
  }
  // A locale without the character: the byte as an escape.
  locale_scope scope("C");
  ASSERT_TRUE(scope.ok);
  EXPECT_EQ(format_value(c, record_field_of<&config_record::target_dir>()), "/srv/caf\\x82");
}

TEST(settings, accepted_values_become_record_bytes) {
  locale_scope scope("C.UTF-8");
  ASSERT_TRUE(scope.ok);
  // Only the member that fits the field's kind is compared; the other is a filler, "" or 0.
  struct accepted {
    const char* arg;
    std::string text;
    std::int16_t number;
  };
  // The limit counts characters as stored and not bytes as typed: 238 bytes of UTF-8 become 119
  // record bytes, which just fit target.
  const std::string long_e = [] {
    std::string s;
    for (int i = 0; i < 119; ++i) s += "\xc3\xa9";  // 119 characters, 238 bytes
    return s;
  }();
  // Only the first "=" separates name and value, so "dos1=a=b" sets "a=b". Leading zeros stay
  // decimal, 0012 being 12. Hex digits may be in either case, and a raw tab is taken although
  // printing would escape it.
  const accepted cases[] = {
      {"detect_delay=-32768", "", -32768},
      {"detect_delay=32767", "", 32767},
      {"enable_delay=+7", "", 7},
      {"enable_delay=0012", "", 12},
      {"target_dir=/srv/caf\xc3\xa9", "/srv/caf\x82", 0},
      {"target=", "", 0},
      {"dos1=a=b", "a=b", 0},
      {"dos2=x\\\\y\\nz\\x1B\\xff", "x\\y\nz\x1b\xff", 0},
      {"dos3=raw\ttab", "raw\ttab", 0},
  };
  for (const accepted& a : cases) {
    SCOPED_TRACE(a.arg);
    setting s;
    std::string err;
    ASSERT_TRUE(parse_setting(a.arg, s, &err)) << err;
    if (s.field->number)
      EXPECT_EQ(s.number, a.number);
    else
      EXPECT_EQ(s.text, a.text);
  }
  setting s;
  std::string err;
  ASSERT_TRUE(parse_setting("target=" + long_e, s, &err)) << err;
  EXPECT_EQ(s.text, std::string(119, '\x82'));
}

TEST(settings, refused_values_say_why) {
  locale_scope scope("C.UTF-8");
  ASSERT_TRUE(scope.ok);
  struct refused {
    std::string arg;
    std::string reason;
  };
  // The refusals sit right at the limits: 32768 is one too many, and so are 120 and 128
  // characters. The twenty-digit number does not fit 64 bits but still counts as out of range, not
  // as no number. A lone c3 is an unfinished UTF-8 character, and \x00 is refused because a zero
  // byte would end the text.
  const refused cases[] = {
      {"colour=blue",
       "no setting called \"colour\" (the settings: detect_delay, enable_delay, target_dir, "
       "target, dos1, dos2, enable, dos3, dos4)"},
      {"dos1", "\"dos1\" is not NAME=VALUE"},
      {"detect_delay=32768", "detect_delay: 32768 is outside -32768..32767"},
      {"enable_delay=-32769", "enable_delay: -32769 is outside -32768..32767"},
      {"enable_delay=99999999999999999999",
       "enable_delay: 99999999999999999999 is outside -32768..32767"},
      {"detect_delay=", "detect_delay: \"\" is not a number"},
      {"detect_delay=5s", "detect_delay: \"5s\" is not a number"},
      {"detect_delay= 5", "detect_delay: \" 5\" is not a number"},
      {"detect_delay=+-5", "detect_delay: \"+-5\" is not a number"},
      {"detect_delay=0x10", "detect_delay: \"0x10\" is not a number"},
      {"target_dir=" + std::string(120, 'd'),
       "target_dir: longer than the 119 characters it holds"},
      {"dos4=" + std::string(128, 'c'), "dos4: longer than the 127 characters it holds"},
      {"dos1=price \xe2\x82\xac", "dos1: \"\xe2\x82\xac\" has no code page 437 character"},
      {"dos1=\xc3", "dos1: not a character of the locale's character set"},
      {"dos1=C:\\dir", "dos1: \"\\d\" is no escape (\\\\, \\n or \\x01 to \\xff)"},
      {"dos1=end\\", "dos1: \"\\\" is no escape (\\\\, \\n or \\x01 to \\xff)"},
      {"dos1=\\x0", "dos1: \"\\x0\" is no escape (\\\\, \\n or \\x01 to \\xff)"},
      {"dos1=\\x00", "dos1: \"\\x00\" is no escape (\\\\, \\n or \\x01 to \\xff)"},
      {"dos1=\\xg1", "dos1: \"\\xg1\" is no escape (\\\\, \\n or \\x01 to \\xff)"},
  };
  for (const refused& r : cases) {
    SCOPED_TRACE(r.arg);
    setting s;
    std::string err;
    EXPECT_FALSE(parse_setting(r.arg, s, &err));
    // The whole message is compared, so a change in its wording has to be made here too.
    EXPECT_EQ(err, r.reason);
  }
}

TEST(settings, apply_zero_fills_the_rest_of_a_text) {
  config_record c{};
  // Fills the terminator's place as well, so any byte that apply left alone would show as an L.
  std::memset(c.dos1, 'L', sizeof c.dos1);
  setting s;
  std::string err;
  ASSERT_TRUE(parse_setting("dos1=ab", s, &err)) << err;
  kovcfg_settings::apply(c, s);
  // Two letters and 126 zeros make up all 128 bytes; nothing of a longer old value may stay behind
  // the new one.
  EXPECT_EQ(std::string(c.dos1, sizeof c.dos1), "ab" + std::string(126, '\0'));
}

}  // namespace
