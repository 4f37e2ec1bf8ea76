#include "platform/key_decode.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cwchar>
#include <string_view>

#include "platform/keys.h"

namespace platform {

namespace {

constexpr unsigned char esc = 0x1b;

struct builtin_key {
  std::string_view bytes;
  key_event key;
};

constexpr key_event ext(int scan) { return key_event{key_extended, scan}; }

// The sequences of xterm, tmux/screen and the Linux console. Modified forms (CSI 1;5A, CSI 5;2~)
// are reduced to these before the lookup.
constexpr builtin_key builtin_keys[] = {
    // Cursor keys, normal (CSI) and application (SS3) mode.
    {"\x1b[A", ext(scan_up)},
    {"\x1b[B", ext(scan_down)},
    {"\x1b[C", ext(scan_right)},
    {"\x1b[D", ext(scan_left)},
    {"\x1b[H", ext(scan_home)},
    {"\x1b[F", ext(scan_end)},
    {"\x1bOA", ext(scan_up)},
    {"\x1bOB", ext(scan_down)},
    {"\x1bOC", ext(scan_right)},
    {"\x1bOD", ext(scan_left)},
    {"\x1bOH", ext(scan_home)},
    {"\x1bOF", ext(scan_end)},
    // The editing block: vt220 style (xterm, tmux) and rxvt/Linux console style Home/End.
    {"\x1b[1~", ext(scan_home)},
    {"\x1b[7~", ext(scan_home)},
    {"\x1b[4~", ext(scan_end)},
    {"\x1b[8~", ext(scan_end)},
    {"\x1b[5~", ext(scan_pgup)},
    {"\x1b[6~", ext(scan_pgdn)},
    {"\x1b[2~", ext(scan_insert)},
    {"\x1b[3~", ext(scan_delete)},
    // F1-F4: SS3 (xterm), CSI with a modifier reduced (xterm), vt220 numbers (rxvt, screen).
    {"\x1bOP", ext(scan_f1)},
    {"\x1bOQ", ext(scan_f2)},
    {"\x1bOR", ext(scan_f3)},
    {"\x1bOS", ext(scan_f4)},
    {"\x1b[P", ext(scan_f1)},
    {"\x1b[Q", ext(scan_f2)},
    {"\x1b[R", ext(scan_f3)},
    {"\x1b[S", ext(scan_f4)},
    {"\x1b[11~", ext(scan_f1)},
    {"\x1b[12~", ext(scan_f2)},
    {"\x1b[13~", ext(scan_f3)},
    {"\x1b[14~", ext(scan_f4)},
    // The Linux console's F1-F5.
    {"\x1b[[A", ext(scan_f1)},
    {"\x1b[[B", ext(scan_f2)},
    {"\x1b[[C", ext(scan_f3)},
    {"\x1b[[D", ext(scan_f4)},
    {"\x1b[[E", ext(scan_f5)},
    // F5-F12.
    {"\x1b[15~", ext(scan_f5)},
    {"\x1b[17~", ext(scan_f6)},
    {"\x1b[18~", ext(scan_f7)},
    {"\x1b[19~", ext(scan_f8)},
    {"\x1b[20~", ext(scan_f9)},
    {"\x1b[21~", ext(scan_f10)},
    {"\x1b[23~", ext(scan_f11)},
    {"\x1b[24~", ext(scan_f12)},
    // The keypad in application mode gives its characters.
    {"\x1bOM", {key_enter, 0}},
    {"\x1bOj", {'*', 0}},
    {"\x1bOk", {'+', 0}},
    {"\x1bOl", {',', 0}},
    {"\x1bOm", {'-', 0}},
    {"\x1bOn", {'.', 0}},
    {"\x1bOo", {'/', 0}},
    {"\x1bOX", {'=', 0}},
    {"\x1bOp", {'0', 0}},
    {"\x1bOq", {'1', 0}},
    {"\x1bOr", {'2', 0}},
    {"\x1bOs", {'3', 0}},
    {"\x1bOt", {'4', 0}},
    {"\x1bOu", {'5', 0}},
    {"\x1bOv", {'6', 0}},
    {"\x1bOw", {'7', 0}},
    {"\x1bOx", {'8', 0}},
    {"\x1bOy", {'9', 0}},
};

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

decode_result complete(std::size_t length, key_event key) {
  return {decode_status::complete, length, key};
}
decode_result dropped(std::size_t length) { return complete(length, key_event{}); }
constexpr decode_result partial{decode_status::partial, 0, {}};

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A character as its code page 437 byte; one the code page cannot hold is refused.
key_event as_cp437(char32_t ch) {
  const int b = unicode_to_cp437(ch);
  return key_event{b < 0 ? key_refused : b, 0};
}

// A UTF-8 character at the start of `bytes` (first byte >= 0x80), as its code page 437 byte.
decode_result decode_utf8(std::span<const unsigned char> bytes, bool flush) {
  unsigned char b0 = bytes[0];
  std::size_t need;
  char32_t ch;
  if (in_range(b0, 0xc2, 0xdf)) {
    need = 2;
    ch = b0 & 0x1fu;
  } else if (in_range(b0, 0xe0, 0xef)) {
    need = 3;
    ch = b0 & 0x0fu;
  } else if (in_range(b0, 0xf0, 0xf4)) {
    need = 4;
    ch = b0 & 0x07u;
  } else {
    return dropped(1);  // a stray continuation byte, an overlong or out-of-range lead
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (k == bytes.size()) return flush ? dropped(k) : partial;
    unsigned char lo = 0x80, hi = 0xbf;
    if (k == 1) {
      // Rule out overlong forms, surrogates and code points past U+10FFFF.
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    }
    if (!in_range(bytes[k], lo, hi)) return dropped(k);  // the offending byte starts afresh
    ch = (ch << 6) | (bytes[k] & 0x3fu);
  }
  return complete(need, as_cp437(ch));
}

// A character in a locale that is neither ASCII nor UTF-8 (Latin-1, EUC-JP ...), read as the
// locale reads it.
decode_result decode_in_locale(std::span<const unsigned char> bytes, bool flush) {
  std::mbstate_t state{};
  wchar_t wc = 0;
  const std::size_t n =
      std::mbrtowc(&wc, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &state);
  if (n == static_cast<std::size_t>(-2)) return flush ? dropped(bytes.size()) : partial;
  if (n == static_cast<std::size_t>(-1) || n == 0) return dropped(1);
  return complete(n, as_cp437(static_cast<char32_t>(wc)));
}

// The character typed at the start of `bytes` (first byte >= 0x80) in the terminal's set, which
// is the locale's. An ASCII locale reads UTF-8, as most terminals send it.
decode_result decode_char(std::span<const unsigned char> bytes, bool flush) {
  if (host_is_ascii() || host_is_utf8()) return decode_utf8(bytes, flush);
  return decode_in_locale(bytes, flush);
}

// ESC P (DCS), ESC ] (OSC), ESC _ (APC), ESC ^ (PM), ESC X (SOS): the strings a terminal sends
// as replies, ended by ST (ESC \), by BEL after OSC, or cancelled by CAN or SUB.
bool opens_string(unsigned char b) {
  return b == 'P' || b == ']' || b == '_' || b == '^' || b == 'X';
}

decode_result skip_string(std::span<const unsigned char> bytes, bool flush) {
  for (std::size_t j = 2; j < bytes.size(); ++j) {
    const unsigned char b = bytes[j];
    if (b == 0x18 || b == 0x1a || (b == 0x07 && bytes[1] == ']')) return dropped(j + 1);
    if (b != esc) continue;
    if (j + 1 == bytes.size()) break;
    if (bytes[j + 1] == '\\') return dropped(j + 2);
    return dropped(j);  // a new sequence ends the string and starts afresh
  }
  return flush ? dropped(bytes.size()) : partial;
}

}  // namespace

int sequence_wait_ms() {
  const char* text = std::getenv("ESCDELAY");
  if (text == nullptr || *text == '\0') return default_sequence_wait_ms;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms < 0) return default_sequence_wait_ms;
  return static_cast<int>(std::min(ms, 60000L));
}

key_decoder::key_decoder() {
  for (const auto& k : builtin_keys) table_.push_back({std::string(k.bytes), k.key});
}

void key_decoder::add_sequence(std::string bytes, int scan) {
  // Only escape sequences: a terminal whose entry names a plain control byte for a key (an old
  // one whose cursor-left is ^H) would otherwise lose that byte's own meaning.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != esc) return;
  for (auto& e : table_) {
    if (e.bytes == bytes) {
      e.key = ext(scan);
      return;
    }
  }
  table_.push_back({std::move(bytes), ext(scan)});
}

decode_result key_decoder::decode(std::span<const unsigned char> bytes, bool flush) const {
  if (bytes.empty()) return {};
  unsigned char b0 = bytes[0];
  if (b0 != esc) {
    switch (b0) {
      case '\0':
        return dropped(1);  // ctrl-space: no PC key gives code 0 alone
      case '\b':
      case 0x7f:  // DEL, what most terminals send for Backspace
        return complete(1, {key_backspace, 0});
      case '\r':  // Enter; a line feed (Ctrl-J) is an ordinary key
        return complete(1, {key_enter, 0});
      default:
        if (b0 < 0x80) return complete(1, {b0, 0});
        return decode_char(bytes, flush);
    }
  }

  // The table first: the longest known sequence at the start, or a known one still arriving.
  std::string_view text = as_text(bytes);
  const entry* best = nullptr;
  bool longer_possible = false;
  for (const auto& e : table_) {
    if (text.starts_with(e.bytes)) {
      if (!best || e.bytes.size() > best->bytes.size()) best = &e;
    } else if (e.bytes.starts_with(text)) {
      longer_possible = true;
    }
  }
  if (best) return complete(best->bytes.size(), best->key);
  if (longer_possible && !flush) return partial;
  if (bytes.size() == 1) return flush ? complete(1, {key_esc, 0}) : partial;

  // Only a lone ESC is ESC: ESC and what follows it within the wait are one key, and one that
  // is not known is read and dropped (Alt+x, a reply the terminal sends).
  unsigned char b1 = bytes[1];
  if (b1 == esc) {
    // Alt with a key that has its own sequence (ESC ESC [ A): read it as that key. Before
    // anything else, the two are Alt+ESC, dropped, and what follows is a key of its own, read
    // the same whether it came in one read with them or after: Alt+ESC then Enter is never
    // one key. In a run of ESCs, the first two are Alt+ESC, which also keeps a long run from
    // recursing.
    if (bytes.size() > 2 && bytes[2] != '[' && bytes[2] != 'O') return dropped(2);
    decode_result inner = decode(bytes.subspan(1), flush);
    if (inner.status == decode_status::partial) return partial;
    if (inner.length > 1) return complete(inner.length + 1, inner.key);
    return dropped(2);
  }
  if (opens_string(b1)) return skip_string(bytes, flush);
  if (b1 >= 0x80) {
    decode_result inner = decode_char(bytes.subspan(1), flush);
    if (inner.status == decode_status::partial) return partial;
    return dropped(inner.length + 1);
  }
  if (b1 != '[' && b1 != 'O') return dropped(2);

  std::size_t i = 2;
  std::size_t params_end = 2;
  if (b1 == '[' && bytes.size() > 2 && bytes[2] == '[') {
    // The Linux console's function keys: ESC [ [ and one letter. Known ones matched above.
    if (bytes.size() == 3) return flush ? dropped(3) : partial;
    return dropped(in_range(bytes[3], 0x40, 0x7e) ? 4 : 3);
  }
  while (i < bytes.size() && in_range(bytes[i], 0x30, 0x3f)) ++i;
  params_end = i;
  if (b1 == '[')
    while (i < bytes.size() && in_range(bytes[i], 0x20, 0x2f)) ++i;
  if (i == bytes.size()) return flush ? dropped(i) : partial;
  if (!in_range(bytes[i], 0x40, 0x7e)) return dropped(i);  // broken off: the byte starts afresh
  std::size_t length = i + 1;
  if (params_end != i) return dropped(length);  // intermediates: no key of ours uses them

  // A modifier (CSI 1;5A, CSI 5;3~, SS3 5P) gives the same key: keep the first parameter only,
  // and drop a lone "1" before a letter, which only carries the modifier.
  std::string_view params = text.substr(2, params_end - 2);
  if (auto semi = params.find(';'); semi != std::string_view::npos) params = params.substr(0, semi);
  char final_byte = static_cast<char>(bytes[i]);
  if (b1 == 'O' || (final_byte != '~' && params == "1")) params = {};
  std::string reduced = "\x1b";
  reduced += static_cast<char>(b1);
  reduced += params;
  reduced += final_byte;
  for (const auto& e : table_)
    if (e.bytes == reduced) return complete(length, e.key);
  return dropped(length);
}

}  // namespace platform
