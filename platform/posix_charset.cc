// The locale's character set on a POSIX host, through the C library's multibyte functions.
#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "platform/charset.h"

// glibc's wchar_t holds Unicode code points in every locale.
static_assert(__STDC_ISO_10646__ > 0, "wchar_t must hold Unicode code points");

namespace platform {

// Both conversions below depend on this: until LC_CTYPE is set, the program runs in the "C"
// locale, which glibc reports as ANSI_X3.4-1968, and text passes through unconverted.
void use_host_locale() { std::setlocale(LC_CTYPE, ""); }

bool host_is_ascii() {
  const char* set = nl_langinfo(CODESET);
  return set == nullptr || std::strcmp(set, "ANSI_X3.4-1968") == 0 ||
         std::strcmp(set, "ASCII") == 0;
}

bool host_is_utf8() {
  const char* set = nl_langinfo(CODESET);
  return set != nullptr && std::strcmp(set, "UTF-8") == 0;
}

std::string cp437_to_host(std::string_view text) {
  // Bytes from 0x80 up are copied as they are here, not replaced by '?'.
  if (host_is_ascii()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (unsigned char b : text) {
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // One byte can become several: 0x82 is U+00E9, which a UTF-8 locale writes as C3 A9, so n is
    // 2.
    const std::size_t n = std::wcrtomb(buf, static_cast<wchar_t>(cp437_to_unicode(b)), &state);
    if (n == static_cast<std::size_t>(-1)) {
      // A failed wcrtomb leaves the shift state unspecified, so it is reset before the next
      // character.
      state = {};
      out += '?';
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

// On failure `*out` keeps its old value, since the text is built in `result`; `err` may be null.
bool host_to_cp437(std::string_view text, std::string* out, std::string* err) {
  if (host_is_ascii()) {
    *out = std::string(text);
    return true;
  }
  std::string result;
  result.reserve(text.size());
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      result += static_cast<char>(b);
      ++i;
      continue;
    }
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // -2 means the text ends inside a character; 0 would leave `i` in place and loop forever.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      if (err) *err = "not a character of the locale's character set";
      return false;
    }
    const int cp = unicode_to_cp437(static_cast<char32_t>(wc));
    if (cp < 0) {
      if (err) *err = "\"" + std::string(text.substr(i, n)) + "\" has no code page 437 character";
      return false;
    }
    result += static_cast<char>(cp);
    i += n;
  }
  *out = std::move(result);
  return true;
}

}  // namespace platform
