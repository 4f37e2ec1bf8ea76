// The record as kovcfg saves it: each text cut at its end and zero-filled behind it.
#include "config/normalized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace {

// The field's bytes, all of them.
std::string bytes_of(const config_record& c, const record_field& f) {
  const std::span<const char> text = f.text_of(c);
  return std::string(text.data(), text.size());
}

TEST(normalized, texts_end_at_their_first_nul_and_are_zero_filled_behind_it) {
  struct text_case {
    const char* name;
    std::string stored;  // the field's first bytes; the rest stays as filled below
    std::string kept;    // the text that stays
  };
  const text_case cases[] = {
      {"leftover_behind_the_nul", std::string("mv %3 done/\0old words", 21), "mv %3 done/"},
      {"empty_text_with_leftover", std::string("\0abc", 4), ""},
      {"nul_in_the_last_byte", std::string(127, 'w'), std::string(127, 'w')},
      {"no_nul_at_all_is_cut_at_the_last_byte", std::string(128, 'n'), std::string(127, 'n')},
      {"bytes_above_127_are_text", std::string("\xff\x82\0\x01", 4), "\xff\x82"},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const record_field& f : record_fields) {
      if (f.text == nullptr) continue;
      SCOPED_TRACE(f.name);
      config_record record;
      std::memset(&record, 'L', sizeof record);  // leftovers everywhere
      record.detect_delay = -1;
      record.enable_delay = 32767;
      const std::size_t n = std::min(c.stored.size(), f.size);
      std::memcpy(f.text(record).data(), c.stored.data(), n);
      const std::size_t kept = std::min(c.kept.size(), f.size - 1);

      const config_record out = normalized(record);
      std::string want = c.kept.substr(0, kept);
      want.resize(f.size, '\0');
      EXPECT_EQ(bytes_of(out, f), want);
      EXPECT_EQ(out.detect_delay, -1);
      EXPECT_EQ(out.enable_delay, 32767);
      // Every other text is all leftover 'L' with no NUL: cut at its last byte.
      for (const record_field& other : record_fields) {
        if (other.text == nullptr || &other == &f) continue;
        std::string cut(other.size - 1, 'L');
        cut += '\0';
        EXPECT_EQ(bytes_of(out, other), cut) << other.name;
      }
    }
  }
}

TEST(normalized, a_record_already_normalized_is_kept_byte_for_byte) {
  config_record record{};
  std::strcpy(record.target_dir, "/srv/inbox");
  std::strcpy(record.dos1, "echo %2");
  record.detect_delay = 15;
  record.enable_delay = -300;
  const config_record out = normalized(record);
  EXPECT_EQ(std::memcmp(&out, &record, sizeof record), 0);
  const config_record again = normalized(out);
  EXPECT_EQ(std::memcmp(&again, &out, sizeof out), 0);
}

}  // namespace
