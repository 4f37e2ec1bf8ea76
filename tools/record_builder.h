// Filling a config_record by field, for kovrec, the tests and the benchmarks: one place that
// knows how a value goes into a field, driven by the record's field table.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config_record.h"

namespace record_builder {

// True when `value` fits the text field with its terminator.
inline bool fits(std::span<const char> field, std::string_view value) {
  return value.size() < field.size();
}

// Puts `value` into a text field and zero-fills the rest; a value that does not fit is refused
// with std::length_error, never cut.
inline void set_text(std::span<char> field, std::string_view value) {
  if (!fits(field, value)) throw std::length_error("value longer than its field");
  std::memset(field.data(), 0, field.size());
  std::memcpy(field.data(), value.data(), value.size());
}

// Sets the field called `name` ("dos1", "detect_delay") from `value`: a text as it is, a delay
// as a decimal number kept to 16 bits. False with the reason in `*err`.
inline bool set_field(config_record& c, std::string_view name, std::string_view value,
                      std::string* err) {
  const record_field* f = find_record_field(name);
  if (f == nullptr) {
    *err = "no field called " + std::string(name);
    return false;
  }
  if (f->number) {
    c.*f->number = static_cast<std::int16_t>(std::atoi(std::string(value).c_str()));
    return true;
  }
  if (!fits(f->text(c), value)) {
    *err = std::string(name) + ": value longer than " + std::to_string(f->size - 1) + " bytes";
    return false;
  }
  set_text(f->text(c), value);
  return true;
}

struct field_value {
  std::string_view name;
  std::string_view value;
};

// A record with these fields set and every other byte zero; throws std::invalid_argument on a
// name that is no field or a value that does not fit.
inline config_record make_record(std::initializer_list<field_value> values) {
  config_record c{};
  std::string err;
  for (const field_value& v : values)
    if (!set_field(c, v.name, v.value, &err)) throw std::invalid_argument(err);
  return c;
}

// A field's value as text: a text up to its terminator, a delay in decimal.
inline std::string field_text(const config_record& c, const record_field& f) {
  if (f.number) return std::to_string(c.*f.number);
  std::span<const char> text = f.text_of(c);
  return std::string(text.data(), strnlen(text.data(), text.size()));
}

}  // namespace record_builder
