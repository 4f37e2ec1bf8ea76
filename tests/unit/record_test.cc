// The record's bytes, as kov.cfg stores them on every host.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/config_record.h"

namespace {

TEST(record, fields_stand_at_their_offsets_little_endian) {
  config_record c{};
  std::strcpy(c.target_dir, "D");
  std::strcpy(c.target, "T");
  std::strcpy(c.dos1, "1");
  std::strcpy(c.dos2, "2");
  std::strcpy(c.dos3, "3");
  std::strcpy(c.dos4, "4");
  std::strcpy(c.enable, "E");
  // Two different bytes make the order visible: 0x34 at 880, then 0x12 at 881. The -1 becomes
  // 0xffff.
  c.detect_delay = 0x1234;
  c.enable_delay = -1;
  unsigned char b[record_size];
  record_to_bytes(c, b);
  std::vector<unsigned char> want(record_size, 0);
  // Two texts of 120 bytes come first, then five of 128, so the numbers start at 240 + 5 * 128 =
  // 880.
  want[0] = 'D';
  want[120] = 'T';
  want[240] = '1';
  want[368] = '2';
  want[496] = '3';
  want[624] = '4';
  want[752] = 'E';
  want[880] = 0x34;
  want[881] = 0x12;
  want[882] = 0xff;
  want[883] = 0xff;
  EXPECT_EQ(std::vector<unsigned char>(b, b + record_size), want);

  config_record back = record_from_bytes(want);
  // memcmp also covers the bytes behind each terminator, so these must come back as zeros.
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

// Each field of the table reaches its member one way: as text or as a number, never both.
TEST(record, each_field_of_the_table_is_a_text_or_a_number) {
  for (const record_field& f : record_fields) {
    SCOPED_TRACE(f.name);
    // The two null tests differ only when exactly one pointer is set; both set or both null fails.
    EXPECT_NE(f.text == nullptr, f.number == nullptr);
    EXPECT_EQ(f.text != nullptr, f.size == 120 || f.size == 128);
  }
}

TEST(record, short_and_long_inputs_fill_the_start_and_ignore_the_rest) {
  std::vector<unsigned char> ten(10, 'x');
  config_record c = record_from_bytes(ten);
  // Ten bytes reach only the first text; everything after them reads as zero.
  EXPECT_STREQ(c.target_dir, "xxxxxxxxxx");
  EXPECT_EQ(c.detect_delay, 0);
  EXPECT_EQ(c.target[0], '\0');

  std::vector<unsigned char> big(1000, 0);
  big[880] = 5;
  big[884] = 9;  // beyond the record
  EXPECT_EQ(record_from_bytes(big).detect_delay, 5);
  EXPECT_EQ(record_from_bytes({}).enable_delay, 0);
}

TEST(record, text_field_without_terminator_is_cut_at_its_last_byte) {
  std::vector<unsigned char> b(record_size, 'a');
  config_record c = record_from_bytes(b);
  // The last byte of each text becomes the terminator, so 120 bytes keep 119 characters and 128
  // keep 127.
  EXPECT_EQ(std::strlen(c.target_dir), 119u);
  EXPECT_EQ(std::strlen(c.target), 119u);
  EXPECT_EQ(std::strlen(c.dos1), 127u);
  EXPECT_EQ(std::strlen(c.enable), 127u);
}

// Where a short file ends decides whether the zeros that fill the rest change a field: inside a
// text before its end, or inside a number, they do.
TEST(record, a_file_cut_inside_a_field_is_told_apart_from_one_cut_after_whole_fields) {
  std::vector<unsigned char> full(record_size, 'a');
  full[250] = 0;  // dos1 ends at byte 250
  struct cut_case {
    std::size_t size;
    std::string said;
    const char* field;
  };
  const cut_case cases[] = {
      {0, "", nullptr},
      {10, "its 10 bytes end inside target_dir, before that text's end", "target_dir"},
      {120, "", nullptr},
      {245, "its 245 bytes end inside dos1, before that text's end", "dos1"},
      {251, "", nullptr},
      {368, "", nullptr},
      {400, "its 400 bytes end inside dos2, before that text's end", "dos2"},
      {880, "", nullptr},
      {881, "its 881 bytes end inside detect_delay", "detect_delay"},
      {882, "", nullptr},
      {883, "its 883 bytes end inside enable_delay", "enable_delay"},
      {884, "", nullptr},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.size);
    const record_field* field = nullptr;
    EXPECT_EQ(record_cut(std::span(full.data(), c.size), &field), c.said);
    EXPECT_EQ(field ? std::string(field->name) : "", c.field ? c.field : "");
  }
}

}  // namespace
