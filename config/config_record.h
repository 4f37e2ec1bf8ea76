// The settings record shared by kov and kovcfg: its layout in kov.cfg and its bytes, on every
// host. Loading and saving the file is config/config_io.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// kov.cfg is this record stored bare: exactly 884 bytes, no header, fields in this order.
//
//   offset size  field         meaning
//   0      120   target_dir    directory the runner watches, no trailing separator
//   120    120   target        name of the enabling file, or a pattern with ? and *
//   240    128   dos1          run first, through the command interpreter
//   368    128   dos2          run second, through the command interpreter
//   496    128   dos3          run fourth, through the command interpreter
//   624    128   dos4          run fifth, through the command interpreter
//   752    128   enable        run third, started directly
//   880    2     detect_delay  seconds after each poll, signed 16-bit little-endian
//   882    2     enable_delay  seconds between detection and the first command, same encoding
//
// Texts are bytes as typed, ending at the first NUL inside the field; bytes after it mean
// nothing. The delays are read by the runner as unsigned 16-bit counts (-1 waits 65535 s).
struct config_record {
  char target_dir[120];
  char target[120];
  char dos1[128];
  char dos2[128];
  char dos3[128];
  char dos4[128];
  char enable[128];
  std::int16_t detect_delay;
  std::int16_t enable_delay;
};

inline constexpr std::size_t record_size = 884;
static_assert(sizeof(config_record) == record_size, "config_record must match kov.cfg");

// One field of the record: its name, where it stands in kov.cfg, and the member that holds it.
// Exactly one of `text` and `number` is set. The bytes of kov.cfg, kovrec's options and the
// form's fields are built from `record_fields`.
struct record_field {
  const char* name;
  std::size_t offset;  // in kov.cfg
  std::size_t size;
  std::span<char> (*text)(config_record&);
  std::span<const char> (*text_of)(const config_record&);
  std::int16_t config_record::*number;
};

namespace record_layout {
template <auto member>
std::span<char> text_member(config_record& c) {
  return c.*member;
}
template <auto member>
std::span<const char> const_text_member(const config_record& c) {
  return c.*member;
}
template <auto member>
constexpr record_field text_field(const char* name, std::size_t offset) {
  return {name,
          offset,
          sizeof(std::declval<config_record&>().*member),
          &text_member<member>,
          &const_text_member<member>,
          nullptr};
}
constexpr record_field number_field(const char* name, std::size_t offset,
                                    std::int16_t config_record::*member) {
  return {name, offset, sizeof(std::int16_t), nullptr, nullptr, member};
}
}  // namespace record_layout

// The record's fields in storage order.
inline constexpr record_field record_fields[] = {
    record_layout::text_field<&config_record::target_dir>("target_dir", 0),
    record_layout::text_field<&config_record::target>("target", 120),
    record_layout::text_field<&config_record::dos1>("dos1", 240),
    record_layout::text_field<&config_record::dos2>("dos2", 368),
    record_layout::text_field<&config_record::dos3>("dos3", 496),
    record_layout::text_field<&config_record::dos4>("dos4", 624),
    record_layout::text_field<&config_record::enable>("enable", 752),
    record_layout::number_field("detect_delay", 880, &config_record::detect_delay),
    record_layout::number_field("enable_delay", 882, &config_record::enable_delay),
};

// The offsets of kov.cfg are those of the struct, and the fields follow each other without a
// gap up to the record's end, so a field copied by its offset lands in its member.
static_assert(offsetof(config_record, target_dir) == record_fields[0].offset);
static_assert(offsetof(config_record, target) == record_fields[1].offset);
static_assert(offsetof(config_record, dos1) == record_fields[2].offset);
static_assert(offsetof(config_record, dos2) == record_fields[3].offset);
static_assert(offsetof(config_record, dos3) == record_fields[4].offset);
static_assert(offsetof(config_record, dos4) == record_fields[5].offset);
static_assert(offsetof(config_record, enable) == record_fields[6].offset);
static_assert(offsetof(config_record, detect_delay) == record_fields[7].offset);
static_assert(offsetof(config_record, enable_delay) == record_fields[8].offset);
static_assert([] {
  std::size_t at = 0;
  for (const record_field& f : record_fields) {
    // (Which of text and number a field has is checked by the tests: function addresses are
    // no constants under the sanitizers.)
    if (f.offset != at) return false;
    at += f.size;
  }
  return at == record_size;
}());

// The field called `name` ("dos1", "detect_delay"), or nullptr.
const record_field* find_record_field(std::string_view name);

// The entry of `record_fields` for a member: record_field_of<&config_record::dos1>().
template <auto member>
constexpr const record_field& record_field_of() {
  for (const record_field& f : record_fields) {
    if constexpr (std::is_same_v<decltype(member), std::int16_t config_record::*>) {
      if (f.number == member) return f;
    } else {
      if (f.text == &record_layout::text_member<member>) return f;
    }
  }
  throw "not a field of config_record";  // fails the compilation where it is used as a constant
}

// The file that stores the record, in the directory the programs run in.
inline constexpr const char* config_file_name = "kov.cfg";

// The record as it stands in the file. Explicit so the layout does not hang on the host's
// byte order or struct packing.
void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out);

// Fills `config` from the first `bytes.size()` bytes of a file (at most record_size are used);
// whatever the file lacks stays zero. A text field with no NUL inside its width is cut at its
// last byte so every field reads as a terminated text.
config_record record_from_bytes(std::span<const unsigned char> bytes);

// Where a file shorter than the record, of which `bytes` are all there is, ends inside a field
// so that the zeros filling the rest would change what the field says: inside a text before
// that text's end (no NUL among its bytes present), or inside a number. "its 255 bytes end
// inside dos1, before that text's end"; empty when it ends after whole fields (which a short
// file may rely on) or after a text's NUL. The field into `*field` when given.
std::string record_cut(std::span<const unsigned char> bytes, const record_field** field = nullptr);
