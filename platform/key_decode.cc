#include "platform/key_decode.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/keys.h"
#include "platform/terminfo.h"

namespace platform {

namespace {

constexpr unsigned char esc = 0x1b;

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

// terminfo names of the keys this program knows, with their scan codes.
constexpr struct {
  const char* name;
  int scan;
} terminfo_keys[] = {
    {"kcuu1", scan_up},     {"kcud1", scan_down},   {"kcub1", scan_left}, {"kcuf1", scan_right},
    {"khome", scan_home},   {"kend", scan_end},     {"kpp", scan_pgup},   {"knp", scan_pgdn},
    {"kich1", scan_insert}, {"kdch1", scan_delete}, {"kf1", scan_f1},     {"kf2", scan_f2},
    {"kf3", scan_f3},       {"kf4", scan_f4},       {"kf5", scan_f5},     {"kf6", scan_f6},
    {"kf7", scan_f7},       {"kf8", scan_f8},       {"kf9", scan_f9},     {"kf10", scan_f10},
    {"kf11", scan_f11},     {"kf12", scan_f12},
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
  return complete(need, key_event{unicode_to_cp437(ch), 0});
}

}  // namespace

char32_t cp437_to_unicode(unsigned char byte) { return cp437[byte]; }

int unicode_to_cp437(char32_t ch) {
  if (ch < 0x80) return static_cast<int>(ch);
  auto it = std::find(cp437.begin() + 1, cp437.end(), ch);
  return it == cp437.end() ? -1 : static_cast<int>(it - cp437.begin());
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

void key_decoder::load_terminfo() {
  for (const auto& k : terminfo_keys) add_sequence(terminfo_string(k.name), k.scan);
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
      case '\n':  // Enter arrives as a line feed while the terminal maps CR to NL
      case '\r':
        return complete(1, {key_enter, 0});
      default:
        if (b0 < 0x80) return complete(1, {b0, 0});
        return decode_utf8(bytes, flush);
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

  unsigned char b1 = bytes[1];
  if (b1 == esc) {
    // Alt (meta) sends ESC before the key's own sequence: read it as that key. Only one ESC
    // prefixes a key, so in a run of ESCs the first is ESC itself; that also keeps a long run
    // (a paste) from recursing once per byte.
    if (bytes.size() > 2 && bytes[2] == esc) return complete(1, {key_esc, 0});
    decode_result inner = decode(bytes.subspan(1), flush);
    if (inner.status == decode_status::partial) return partial;
    if (inner.length > 1) return complete(inner.length + 1, inner.key);
    return complete(1, {key_esc, 0});
  }
  if (b1 != '[' && b1 != 'O') return complete(1, {key_esc, 0});  // ESC, then an ordinary key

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
