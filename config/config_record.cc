// The record's bytes as kov.cfg stores them, on every host.
#include "config/config_record.h"

#include <cstring>
#include <utility>

namespace {

// Going through the unsigned type keeps a negative value's two's complement bits: -2 becomes
// 0xfffe and is stored as fe, then ff.
void put_i16(unsigned char* at, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  at[0] = static_cast<unsigned char>(u & 0xff);
  at[1] = static_cast<unsigned char>(u >> 8);
}

// The bytes fe ff join to 65534, which narrows back to -2.
std::int16_t get_i16(const unsigned char* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

}  // namespace

const record_field* find_record_field(std::string_view name) {
  for (const record_field& f : record_fields)
    if (name == f.name) return &f;
  return nullptr;
}

void record_to_bytes(const config_record& config, std::span<unsigned char, record_size> out) {
  for (const record_field& f : record_fields) {
    unsigned char* at = out.data() + f.offset;
    if (f.text)
      std::memcpy(at, f.text_of(config).data(), f.size);
    else
      put_i16(at, config.*f.number);
  }
}

config_record record_from_bytes(std::span<const unsigned char> bytes) {
  unsigned char buf[record_size] = {};
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty())
    std::memcpy(buf, bytes.data(), bytes.size() < record_size ? bytes.size() : record_size);
  config_record config{};
  for (const record_field& f : record_fields) {
    const unsigned char* at = buf + f.offset;
    if (f.text) {
      std::span<char> text = f.text(config);
      std::memcpy(text.data(), at, f.size);
      // A text that fills its field loses its last byte here: 120 bytes without a NUL in target
      // read as 119.
      if (std::memchr(text.data(), 0, text.size()) == nullptr) text.back() = '\0';
    } else {
      config.*f.number = get_i16(at);
    }
  }
  return config;
}

std::string record_cut(std::span<const unsigned char> bytes, const record_field** field) {
  const std::size_t size = bytes.size();
  for (const record_field& f : record_fields) {
    // With 255 bytes only dos1 (bytes 240 to 367) gets past this test; with 240 none does, as
    // target is whole and dos1 has not begun.
    if (size <= f.offset || size >= f.offset + f.size) continue;
    if (field) *field = &f;
    const std::string where = "its " + std::to_string(size) + " bytes end inside " + f.name;
    if (!f.text) return where;
    if (std::memchr(bytes.data() + f.offset, 0, size - f.offset) == nullptr)
      return where + ", before that text's end";
    // The text's NUL is present, so the zero fill changes nothing and the field reported above is
    // taken back.
    if (field) *field = nullptr;
  }
  return {};
}
