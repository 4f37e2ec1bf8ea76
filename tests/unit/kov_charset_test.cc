// The runner takes the record's code page 437 texts into the locale's set before it searches or
// launches: a directory "caf\x82" is the "café" on disk, a command sees "café".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "kov/kov.h"
#include "support/fake_dos.h"
#include "support/latin1_locale.h"
#include "tools/record_builder.h"

namespace {

using record_builder::set_text;
using ::testing::ElementsAre;

// Sets LC_CTYPE for one test and puts the one before back.
class in_locale : public ::testing::Test {
 protected:
  void use(const char* name) {
    ASSERT_NE(std::setlocale(LC_CTYPE, name), nullptr) << "the locale " << name << " is missing";
  }
  void TearDown() override { std::setlocale(LC_CTYPE, "C"); }
};

int run_polls(kov_runner& r, fake_dos& dos, int n) {
  dos.max_polls = n;
  try {
    r.action();
  } catch (const program_exit& e) {
    return e.status;
  }
  return -2;
}

TEST_F(in_locale, utf8_search_and_commands_get_the_texts_in_utf8) {
  use("C.UTF-8");
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "caf\x82");            // café in code page 437
  set_text(record.target, "b*.trg");                 // the fake matches byte by byte
  set_text(record.dos1, "echo caf\x82 %2 >\x94ut");  // ö
  set_text(record.enable, "/bin/echo %1 \xe1");      // ß
  dos.dirs["caf\xc3\xa9"] = {"b\xc3\xa9.trg"};
  kov_runner r{dos, record};
  run_polls(r, dos, 1);
  ASSERT_FALSE(dos.patterns.empty());
  EXPECT_EQ(dos.patterns[0], "caf\xc3\xa9/b*.trg");
  EXPECT_THAT(dos.systems, ElementsAre("echo caf\xc3\xa9 'b\xc3\xa9.trg' >\xc3\xb6ut"));
  ASSERT_EQ(dos.spawns.size(), 1u);
  EXPECT_THAT(dos.spawns[0], ElementsAre("/bin/echo", "/bin/echo", "caf\xc3\xa9", "\xc3\x9f"));
}

TEST_F(in_locale, latin1_gets_latin1_and_a_character_it_lacks_as_question_mark) {
  if (!test_support::use_latin1_here()) GTEST_SKIP() << test_support::latin1().why_not;
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "caf\x82");
  set_text(record.target, "*");
  set_text(record.dos1, "echo \x82 \xc4");  // é, and a box line Latin-1 has not
  dos.dirs["caf\xe9"] = {"x"};
  kov_runner r{dos, record};
  run_polls(r, dos, 1);
  ASSERT_FALSE(dos.patterns.empty());
  EXPECT_EQ(dos.patterns[0], "caf\xe9/*");
  EXPECT_THAT(dos.systems, ElementsAre("echo \xe9 ?"));
}

// A name Windows allows, 100 CJK characters and ".trg", is 304 bytes of UTF-8: found and passed
// on whole, never cut at 255 bytes or skipped.
TEST_F(in_locale, a_name_longer_than_255_bytes_reaches_the_commands_whole) {
  use("C.UTF-8");
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "in");
  set_text(record.target, "*.trg");
  set_text(record.enable, "/bin/echo %2");
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xe6\xbc\xa2";  // U+6F22
  name += ".trg";
  dos.dirs["in"] = {name};
  kov_runner r{dos, record};
  run_polls(r, dos, 1);
  ASSERT_EQ(dos.spawns.size(), 1u);
  EXPECT_THAT(dos.spawns[0], ElementsAre("/bin/echo", "/bin/echo", name));
}

// ASCII records, and every record in the C locale, pass byte for byte.
TEST_F(in_locale, c_locale_passes_the_bytes_unchanged) {
  use("C");
  fake_dos dos;
  config_record record{};
  set_text(record.target_dir, "caf\x82");
  set_text(record.target, "*");
  set_text(record.dos1, "echo \x82");
  dos.dirs["caf\x82"] = {"x"};
  kov_runner r{dos, record};
  run_polls(r, dos, 1);
  ASSERT_FALSE(dos.patterns.empty());
  EXPECT_EQ(dos.patterns[0], "caf\x82/*");
  EXPECT_THAT(dos.systems, ElementsAre("echo \x82"));
}

}  // namespace
