// The host character set on Windows: the programs keep text as UTF-8 whatever the console's
// code page, and convert to UTF-16 at each system call (text.h), so any name Windows
// allows reaches the file system unchanged.
#include "platform/charset.h"

#include <windows.h>

#include "platform/host_text.h"
#include "platform/win32/text.h"

namespace platform::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) return "error " + std::to_string(code);
  return narrow(message);
}

}  // namespace platform::win32

namespace platform {

namespace {

// The code point of the UTF-8 sequence at text[i] and its length; length 0 when the bytes are
// no complete, shortest-form UTF-8 character.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t* ch) {
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t c = 0, least = 0;
  if (b < 0x80) {
    *ch = b;
    return 1;
  } else if ((b & 0xe0) == 0xc0) {
    len = 2, c = b & 0x1f, least = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3, c = b & 0x0f, least = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4, c = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xc0) != 0x80) return 0;
    c = c << 6 | (cb & 0x3f);
  }
  if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *ch = c;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

// The console's code page is set by the console itself; the programs' own text is UTF-8.
void use_host_locale() {}

bool host_is_ascii() { return false; }
bool host_is_utf8() { return true; }

std::string cp437_to_host(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      append_utf8(out, cp437_to_unicode(b));  // every glyph of the code page is in the BMP
  }
  return out;
}

bool host_to_cp437(std::string_view text, std::string* out, std::string* err) {
  return host_text_to_cp437(text, out, err,
                            [&](std::size_t i, char32_t* ch) { return decode_utf8(text, i, ch); });
}

}  // namespace platform
