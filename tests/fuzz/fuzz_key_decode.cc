// The key decoder for any byte stream, with and without the lone-ESC flush. Every answer must
// be one the keyboard can act on: a complete key uses at least one byte and no more than it
// was given; its code is -1 (dropped), -2 (refused) or 0-255, an extended key (code 0) carries
// a known scan code and an ordinary one none; "partial" is given only without flush and only
// for a proper prefix of something that completes; a key does not depend on the bytes after
// it; a UTF-8 character becomes its code page 437 byte, or is refused when the code page has
// none.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "platform/key_decode.h"
#include "platform/keys.h"
#include "platform/posix/terminfo.h"

namespace {

using platform::decode_result;
using platform::decode_status;
using bytes_view = std::span<const unsigned char>;

const platform::key_decoder* decoder = nullptr;

bool known_scan(int scan) {
  switch (scan) {
    // clang-format off
    case platform::scan_f1: case platform::scan_f2: case platform::scan_f3:
    case platform::scan_f4: case platform::scan_f5: case platform::scan_f6:
    case platform::scan_f7: case platform::scan_f8: case platform::scan_f9:
    case platform::scan_f10: case platform::scan_f11: case platform::scan_f12:
    case platform::scan_home: case platform::scan_up: case platform::scan_pgup:
    case platform::scan_left: case platform::scan_right: case platform::scan_end:
    case platform::scan_down: case platform::scan_pgdn: case platform::scan_insert:
    // clang-format on
    case platform::scan_delete:
      return true;
    default:
      return false;
  }
}

// One UTF-8 character, strictly (no overlong forms, surrogates or values past U+10FFFF);
// 0 when `b` is not exactly one such character.
char32_t utf8_char(bytes_view b) {
  if (b.empty() || b[0] < 0x80) return 0;
  std::size_t need = b[0] >= 0xf0 ? 4 : b[0] >= 0xe0 ? 3 : b[0] >= 0xc0 ? 2 : 0;
  if (need == 0 || b.size() != need) return 0;
  char32_t ch = b[0] & (0x7f >> need);
  for (std::size_t k = 1; k < need; ++k) {
    if ((b[k] & 0xc0) != 0x80) return 0;
    ch = ch << 6 | (b[k] & 0x3f);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (ch < least[need] || ch > 0x10ffff || (ch >= 0xd800 && ch <= 0xdfff)) return 0;
  return ch;
}

void check_key(const decode_result& r, bytes_view b, bool flush) {
  FUZZ_REQUIRE(r.length >= 1 && r.length <= b.size(), "length %zu of %zu bytes", r.length,
               b.size());
  FUZZ_REQUIRE(r.key.code >= platform::key_refused && r.key.code <= 255, "code %d", r.key.code);
  if (r.key.code == 0)
    FUZZ_REQUIRE(known_scan(r.key.scan), "extended key with scan code %d", r.key.scan);
  else
    FUZZ_REQUIRE(r.key.scan == 0, "code %d with scan code %d", r.key.code, r.key.scan);

  // The key is its own bytes: read alone, with the wait over, they give the same key.
  const bytes_view own = b.first(r.length);
  decode_result alone = decoder->decode(own, true);
  FUZZ_REQUIRE(alone.status == decode_status::complete && alone.length == r.length &&
                   alone.key.code == r.key.code && alone.key.scan == r.key.scan,
               "%zu bytes give %d/%d, alone %d/%d in %zu", r.length, r.key.code, r.key.scan,
               alone.key.code, alone.key.scan, alone.length);
  // The flush only settles what was still waiting.
  if (!flush) {
    decode_result flushed = decoder->decode(b, true);
    FUZZ_REQUIRE(flushed.status == decode_status::complete && flushed.length == r.length &&
                     flushed.key.code == r.key.code && flushed.key.scan == r.key.scan,
                 "the flush changed a complete key");
  }
  // A character typed beyond ASCII: its code page byte, or refused; broken bytes are dropped.
  if (b[0] >= 0x80) {
    const char32_t ch = utf8_char(own);
    if (ch != 0) {
      const int byte = platform::unicode_to_cp437(ch);
      const int want = byte >= 0 ? byte : platform::key_refused;
      FUZZ_REQUIRE(r.key.code == want, "U+%04X gives %d, want %d", static_cast<unsigned>(ch),
                   r.key.code, want);
      if (byte >= 0)
        FUZZ_REQUIRE(platform::cp437_to_unicode(static_cast<unsigned char>(byte)) == ch,
                     "byte %d does not show U+%04X", byte, static_cast<unsigned>(ch));
    } else {
      FUZZ_REQUIRE(r.key.code == -1, "broken UTF-8 gave code %d", r.key.code);
    }
  }
}

// A partial answer must be a proper prefix: some continuation completes a key longer than
// what has arrived. Searched byte by byte: a byte that completes such a key proves it; else
// the walk goes on with a byte that still waits (a high one first, an ESC only as a last
// resort, since an ESC after an ESC only waits for more).
bool completes_longer(std::vector<unsigned char> b, std::size_t arrived) {
  for (int depth = 0; depth < 8; ++depth) {
    b.push_back(0);
    int next = -1;
    bool esc_waits = false;
    for (int c = 255; c >= 0; --c) {
      b.back() = static_cast<unsigned char>(c);
      decode_result r = decoder->decode(b, false);
      if (r.status == decode_status::complete && r.length > arrived) return true;
      if (r.status == decode_status::partial) {
        if (c == 0x1b)
          esc_waits = true;
        else if (next < 0)
          next = c;
      }
    }
    if (next < 0 && !esc_waits) return false;
    b.back() = static_cast<unsigned char>(next < 0 ? 0x1b : next);
  }
  return false;
}

// Hash of a byte string, for remembering which waiting prefixes are already proven.
std::uint64_t fnv1a(bytes_view b) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : b) h = (h ^ c) * 0x100000001b3u;
  return h;
}

void check_partial(bytes_view b) {
  // The search costs a few hundred decodes and the fuzzer meets the same short prefixes again
  // and again: remember the proven ones in a fixed table (allocating here would look like a
  // leak to libFuzzer and make it run each input twice).
  static std::array<std::uint64_t, 1 << 16> proven{};
  const std::uint64_t h = fnv1a(b) | 1;
  std::uint64_t& slot = proven[h & (proven.size() - 1)];
  if (slot != h) {
    std::vector<unsigned char> copy(b.begin(), b.end());
    FUZZ_REQUIRE(completes_longer(copy, b.size()),
                 "partial for %zu bytes that no continuation completes", b.size());
    slot = h;
  }
  // Every shorter prefix is then waiting too.
  for (std::size_t k = 1; k < b.size(); ++k)
    FUZZ_REQUIRE(decoder->decode(b.first(k), false).status == decode_status::partial,
                 "partial for %zu bytes but not for their first %zu", b.size(), k);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The table the keyboard uses: the built-in sequences and the terminal's own.
  ::setenv("TERM", "xterm-256color", 0);
  static platform::key_decoder d;
  platform::posix::load_terminfo_keys(d);
  decoder = &d;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_view stream(data, size);
  FUZZ_REQUIRE(decoder->decode(stream.first(0), false).status == decode_status::not_key &&
                   decoder->decode(stream.first(0), true).status == decode_status::not_key,
               "empty input gave a key");

  // Read the stream as the keyboard does: key after key; a partial answer waits, and when no
  // more bytes come the wait runs out and the rest is flushed.
  std::size_t at = 0;
  std::size_t keys = 0;
  while (at < size) {
    bytes_view rest = stream.subspan(at);
    decode_result r = decoder->decode(rest, false);
    FUZZ_REQUIRE(r.status != decode_status::not_key, "non-empty input gave no key");
    if (r.status == decode_status::partial) {
      check_partial(rest);
      r = decoder->decode(rest, true);
      FUZZ_REQUIRE(r.status == decode_status::complete, "the flush left %zu bytes waiting",
                   rest.size());
      check_key(r, rest, true);
    } else {
      check_key(r, rest, false);
    }
    at += r.length;
    FUZZ_REQUIRE(++keys <= size, "more keys than bytes");
  }
  return 0;
}
