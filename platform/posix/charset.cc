// The locale's character set on a POSIX host, through the C library's multibyte functions.
#include "platform/charset.h"

#include <langinfo.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "platform/host_text.h"

// glibc's wchar_t holds Unicode code points in every locale.
static_assert(__STDC_ISO_10646__ > 0, "wchar_t must hold Unicode code points");

namespace platform {

void use_host_locale() {
  const char* chosen = std::setlocale(LC_CTYPE, "");
  // The C and POSIX locales (or none at all, as a service may run) say nothing of the text
  // beyond ASCII: it is taken as UTF-8, as current runtimes do there.
  if (chosen == nullptr || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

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
    const std::size_t n = std::wcrtomb(buf, static_cast<wchar_t>(cp437_to_unicode(b)), &state);
    if (n == static_cast<std::size_t>(-1)) {
      state = {};
      out += '?';
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

bool host_to_cp437(std::string_view text, std::string* out, std::string* err) {
  if (host_is_ascii()) {
    *out = std::string(text);
    return true;
  }
  std::mbstate_t state{};
  return host_text_to_cp437(text, out, err, [&](std::size_t i, char32_t* ch) -> std::size_t {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *ch = b;
      return 1;
    }
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) return 0;
    *ch = static_cast<char32_t>(wc);
    return n;
  });
}

}  // namespace platform
