/*
 * Clears the leftovers behind each text in a copy of the record; a full 120-byte text without a
 * NUL keeps 119 bytes.
 */
#include "config/normalized.h"

#include <cstring>

config_record normalized(const config_record& record) {
  config_record out = record;
  for (const record_field& f : record_fields) {
    if (f.text == nullptr) continue;
    std::span<char> text = f.text(out);
    std::size_t n = strnlen(text.data(), text.size());
    if (n > text.size() - 1) n = text.size() - 1;
    std::memset(text.data() + n, 0, text.size() - n);
  }
  return out;
}
