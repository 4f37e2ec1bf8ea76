/*
 * Converts text between code page 437 and the locale's character set by way of Unicode, using one
 * table indexed by byte. Outgoing bytes are looked up and encoded with wcrtomb; incoming
 * characters are decoded with mbrtowc and searched for in the same table. Bytes below 0x80 skip
 * both steps. The results depend on the process locale, so use_host_locale has to run before the
 * first conversion.
 */
#include "platform/charset.h"

#include <langinfo.h>

#include <algorithm>
#include <array>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

// glibc's wchar_t holds Unicode code points in every locale.
static_assert(__STDC_ISO_10646__ > 0, "wchar_t must hold Unicode code points");

namespace platform {

namespace {

// What each code page 437 byte shows on the PC screen, control positions as their glyphs.
constexpr std::array<char32_t, 256> cp437 = [] {
  std::array<char32_t, 256> t{};
  constexpr char32_t low[32] = {
      0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  //
      0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  //
      0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  //
      0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
  };
  constexpr char32_t high[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  //
      0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  //
      0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  //
      0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  //
      0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  //
      0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  //
      0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  //
      0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  //
      0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  //
      0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  //
      0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  //
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  //
      0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  //
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  //
      0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  //
      0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  for (int i = 0; i < 32; ++i) t[i] = low[i];
  for (int i = 32; i < 127; ++i) t[i] = static_cast<char32_t>(i);
  t[127] = 0x2302;
  for (int i = 0; i < 128; ++i) t[128 + i] = high[i];
  return t;
}();

}  // namespace

char32_t cp437_to_unicode(unsigned char byte) { return cp437[byte]; }

int unicode_to_cp437(char32_t ch) {
  // ASCII maps to itself and must not reach the search: the table has glyphs at 0x01-0x1F and
  // 0x7F, not the control characters.
  if (ch < 0x80) return static_cast<int>(ch);
  // The position found is the byte: U+00E9 (é) stands at 130, so it gives 0x82, and U+263A gives
  // 1.
  auto it = std::find(cp437.begin() + 1, cp437.end(), ch);
  return it == cp437.end() ? -1 : static_cast<int>(it - cp437.begin());
}

void use_host_locale() { std::setlocale(LC_CTYPE, ""); }

bool host_is_ascii() {
  const char* set = nl_langinfo(CODESET);
  // glibc reports plain ASCII under the name ANSI_X3.4-1968.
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
      // After a failed wcrtomb the conversion state is unspecified, so it starts afresh for the
      // next character.
      state = {};
      out += '?';
    } else {
      // wcrtomb adds no ending zero, so the length has to come from n.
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
  std::string result;
  result.reserve(text.size());
  std::mbstate_t state{};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Copied without decoding, so tabs and line feeds keep their values.
    if (b < 0x80) {
      result += static_cast<char>(b);
      ++i;
      continue;
    }
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // The three values are an invalid sequence, a character cut off by the end of the text, and a
    // decoded null. None is a length to step by, so each ends the conversion.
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
    // Steps over all bytes of the character: under UTF-8, é is C3 A9, so n is 2 while one byte,
    // 0x82, was added.
    i += n;
  }
  *out = std::move(result);
  return true;
}

}  // namespace platform
