#include "platform/key_decode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <string>
#include <string_view>

#include "platform/keys.h"
#include "support/latin1_locale.h"

namespace {

using namespace platform;  // the decoder and the key and scan code names

decode_result decode(const key_decoder& d, std::string_view bytes, bool flush = false) {
  return d.decode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, flush);
}

struct key_case {
  const char* what;
  std::string bytes;
  int code;
  int scan;
};

// Every whole sequence is one key of exactly its own length.
TEST(key_decode, known_sequences_give_one_key) {
  const key_case cases[] = {
      {"up CSI", "\x1b[A", key_extended, scan_up},
      {"down CSI", "\x1b[B", key_extended, scan_down},
      {"right CSI", "\x1b[C", key_extended, scan_right},
      {"left CSI", "\x1b[D", key_extended, scan_left},
      {"up SS3", "\x1bOA", key_extended, scan_up},
      {"left SS3", "\x1bOD", key_extended, scan_left},
      {"home CSI H", "\x1b[H", key_extended, scan_home},
      {"end CSI F", "\x1b[F", key_extended, scan_end},
      {"home SS3", "\x1bOH", key_extended, scan_home},
      {"end SS3", "\x1bOF", key_extended, scan_end},
      {"home 1~", "\x1b[1~", key_extended, scan_home},
      {"home 7~", "\x1b[7~", key_extended, scan_home},
      {"end 4~", "\x1b[4~", key_extended, scan_end},
      {"end 8~", "\x1b[8~", key_extended, scan_end},
      {"pgup", "\x1b[5~", key_extended, scan_pgup},
      {"pgdn", "\x1b[6~", key_extended, scan_pgdn},
      {"insert", "\x1b[2~", key_extended, scan_insert},
      {"delete", "\x1b[3~", key_extended, scan_delete},
      {"F1 SS3", "\x1bOP", key_extended, scan_f1},
      {"F4 SS3", "\x1bOS", key_extended, scan_f4},
      {"F1 vt220", "\x1b[11~", key_extended, scan_f1},
      {"F4 vt220", "\x1b[14~", key_extended, scan_f4},
      {"F1 console", "\x1b[[A", key_extended, scan_f1},
      {"F4 console", "\x1b[[D", key_extended, scan_f4},
      {"F5 console", "\x1b[[E", key_extended, scan_f5},
      {"F5", "\x1b[15~", key_extended, scan_f5},
      {"F6", "\x1b[17~", key_extended, scan_f6},
      {"F7", "\x1b[18~", key_extended, scan_f7},
      {"F8", "\x1b[19~", key_extended, scan_f8},
      {"F9", "\x1b[20~", key_extended, scan_f9},
      {"F10", "\x1b[21~", key_extended, scan_f10},
      {"F11", "\x1b[23~", key_extended, scan_f11},
      {"F12", "\x1b[24~", key_extended, scan_f12},
      {"ctrl-up", "\x1b[1;5A", key_extended, scan_up},
      {"shift-end", "\x1b[1;2F", key_extended, scan_end},
      {"ctrl-pgdn", "\x1b[6;5~", key_extended, scan_pgdn},
      {"shift-F1", "\x1b[1;2P", key_extended, scan_f1},
      {"ctrl-F5", "\x1b[15;5~", key_extended, scan_f5},
      {"alt-up (meta)", "\x1b\x1b[A", key_extended, scan_up},
      {"keypad enter", "\x1bOM", key_enter, 0},
      {"backspace DEL", "\x7f", key_backspace, 0},
      {"backspace BS", "\x08", key_backspace, 0},
      {"enter CR", "\r", key_enter, 0},
      {"line feed (ctrl-j) is an ordinary key", "\n", 10, 0},
      {"ctrl-c", "\x03", 3, 0},
      {"letter", "a", 'a', 0},
      {"tab", "\t", 9, 0},
  };
  key_decoder d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(d, c.bytes + "x");  // a following key must not be taken along
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, c.bytes.size());
    EXPECT_EQ(r.key.code, c.code);
    EXPECT_EQ(r.key.scan, c.scan);
  }
}

// Sequences nobody here knows are read whole and dropped, so none of their bytes becomes a key.
TEST(key_decode, unknown_sequences_are_swallowed_whole) {
  const std::pair<const char*, std::string> cases[] = {
      {"focus in", "\x1b[I"},
      {"mouse report", "\x1b[<0;12;5M"},
      {"private params", "\x1b[?1;2c"},
      {"intermediate", "\x1b[2 q"},
      {"unknown number", "\x1b[99~"},
      {"unknown SS3", "\x1bOZ"},
      {"unknown console key", "\x1b[[Z"},
  };
  key_decoder d;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto r = decode(d, bytes + "\x1b[A");
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, bytes.size());
    EXPECT_EQ(r.key.code, -1);
  }
}

TEST(key_decode, prefixes_wait_for_more) {
  const std::pair<const char*, std::string> cases[] = {
      {"lone ESC", "\x1b"},       {"CSI", "\x1b["},
      {"SS3", "\x1bO"},           {"CSI digit", "\x1b[1"},
      {"CSI params", "\x1b[1;5"}, {"console F", "\x1b[["},
      {"vt220 F", "\x1b[2"},      {"meta prefix", "\x1b\x1b"},
      {"UTF-8 of 3", "\xe2\x94"}, {"UTF-8 of 2", "\xc3"},
  };
  key_decoder d;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(decode(d, bytes).status, decode_status::partial);
  }
}

// When the wait ran out the bytes are final: ESC alone is the ESC key, a cut sequence is dropped.
TEST(key_decode, flush_takes_what_arrived) {
  key_decoder d;
  auto lone = decode(d, "\x1b", true);
  EXPECT_EQ(lone.status, decode_status::complete);
  EXPECT_EQ(lone.length, 1u);
  EXPECT_EQ(lone.key.code, key_esc);

  for (std::string cut : {"\x1b[", "\x1b[1;5", "\x1bO", "\xe2\x94"}) {
    SCOPED_TRACE(cut);
    auto r = decode(d, cut, true);
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, cut.size());
    EXPECT_EQ(r.key.code, -1);
  }
}

// Only a lone ESC is ESC: ESC and the byte (or character) after it within the wait are one key
// that is read and dropped (Alt+x, Alt+Enter, Alt with a typed character), never ESC.
TEST(key_decode, esc_with_another_byte_is_one_dropped_key) {
  const std::pair<const char*, std::string> cases[] = {
      {"alt-x", "\x1bx"},
      {"alt-space", "\x1b "},
      {"alt-enter", "\x1b\r"},
      {"alt-1",
       "\x1b"
       "1"},
      {"alt-e-acute", "\x1b\xc3\xa9"},
      {"alt-unknown-sequence", "\x1b\x1b[99~"},
  };
  key_decoder d;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    for (bool flush : {false, true}) {
      auto r = decode(d, bytes + (flush ? "" : "a"), flush);
      EXPECT_EQ(r.status, decode_status::complete);
      EXPECT_EQ(r.length, bytes.size());
      EXPECT_EQ(r.key.code, key_dropped);
    }
  }
  // Alt+ESC, once the wait has run out.
  auto r = decode(d, "\x1b\x1b", true);
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(r.key.code, key_dropped);
  // Alt+ESC and the key after it in one read: two keys, as when they came apart.
  for (const auto& [after, code] : {std::pair<std::string, int>{"x", 'x'}, {"\r", key_enter}}) {
    SCOPED_TRACE(after);
    r = decode(d, "\x1b\x1b" + after);
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(r.key.code, key_dropped);
    EXPECT_EQ(decode(d, after).key.code, code);
  }
  // A run of ESCs: two at a time are Alt+ESC, so none of them is read as ESC until one is alone.
  r = decode(d, "\x1b\x1b\x1b");
  EXPECT_EQ(r.length, 2u);
  EXPECT_EQ(r.key.code, key_dropped);
  // A cut character after ESC waits for its rest.
  EXPECT_EQ(decode(d, "\x1b\xc3").status, decode_status::partial);
}

// The strings a terminal sends as replies (its version, a colour, a title) are swallowed whole,
// up to and with their end; what follows is the next key.
TEST(key_decode, terminal_strings_are_swallowed_whole) {
  const std::pair<const char*, std::string> cases[] = {
      {"DCS version reply", "\x1bP>|xterm(390)\x1b\\"},
      {"OSC colour reply, ST", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
      {"OSC title, BEL", "\x1b]2;title with [A in it\x07"},
      {"APC", "\x1b_Gi=1;OK\x1b\\"},
      {"PM", "\x1b^private\x1b\\"},
      {"SOS", "\x1bXstart of string\x1b\\"},
      {"DCS cancelled by CAN", "\x1bP1$r0m\x18"},
      {"empty DCS", "\x1bP\x1b\\"},
  };
  key_decoder d;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto r = decode(d, bytes + "\x1b[A");
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, bytes.size());
    EXPECT_EQ(r.key.code, key_dropped);
    // Cut anywhere before its end, it waits for the rest; the wait run out, it is dropped whole.
    for (std::size_t cut = 2; cut < bytes.size(); ++cut) {
      const std::string part = bytes.substr(0, cut);
      EXPECT_EQ(decode(d, part).status, decode_status::partial) << cut;
      auto f = decode(d, part, true);
      EXPECT_EQ(f.length, part.size()) << cut;
      EXPECT_EQ(f.key.code, key_dropped) << cut;
    }
  }
  // BEL ends only OSC; ESC and another byte ends a string and begins afresh.
  EXPECT_EQ(decode(d,
                   "\x1bPab\x07"
                   "cd")
                .status,
            decode_status::partial);
  auto r = decode(d, "\x1bPab\x1b[A");
  EXPECT_EQ(r.length, 4u);
  EXPECT_EQ(r.key.code, key_dropped);
}

// The wait for the rest of a sequence: ESCDELAY milliseconds, as ncurses reads it.
TEST(key_decode, sequence_wait_reads_escdelay) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, default_sequence_wait_ms},
      {"", default_sequence_wait_ms},
      {"250", 250},
      {"0", 0},
      {"-5", default_sequence_wait_ms},
      {"12ms", default_sequence_wait_ms},
      {"99999999", 60000},
  };
  for (const auto& [text, ms] : cases) {
    SCOPED_TRACE(text ? text : "unset");
    if (text)
      setenv("ESCDELAY", text, 1);
    else
      unsetenv("ESCDELAY");
    EXPECT_EQ(sequence_wait_ms(), ms);
  }
  unsetenv("ESCDELAY");
  EXPECT_EQ(default_sequence_wait_ms, 40);
}

TEST(key_decode, empty_input_is_no_key) {
  key_decoder d;
  EXPECT_EQ(decode(d, "").status, decode_status::not_key);
  EXPECT_EQ(decode(d, "", true).status, decode_status::not_key);
}

TEST(key_decode, utf8_gives_code_page_437) {
  const key_case cases[] = {
      {"e acute", "\xc3\xa9", 0x82, 0},
      {"C cedilla", "\xc3\x87", 0x80, 0},
      {"light shade", "\xe2\x96\x91", 0xb0, 0},
      {"box corner", "\xe2\x94\x8c", 0xda, 0},
      {"nbsp", "\xc2\xa0", 0xff, 0},
      {"sigma", "\xcf\x83", 0xe5, 0},
      {"smiley glyph", "\xe2\x98\xba", 1, 0},
      {"house glyph", "\xe2\x8c\x82", 0x7f, 0},
      {"euro: refused", "\xe2\x82\xac", key_refused, 0},
      {"o slash: refused", "\xc3\xb8", key_refused, 0},
      {"emoji: refused", "\xf0\x9f\x98\x80", key_refused, 0},
  };
  key_decoder d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(d, c.bytes + "a");
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, c.bytes.size());
    EXPECT_EQ(r.key.code, c.code);
  }
}

// A terminal in a Latin-1 locale sends one byte a character: 0xE9 is e acute (0x82 in the
// record), not the start of a UTF-8 character; 0xF8 (o slash) has no code page 437 byte.
TEST(key_decode, latin1_locale_reads_single_bytes) {
  if (!test_support::use_latin1_here()) GTEST_SKIP() << test_support::latin1().why_not;
  const key_case cases[] = {
      {"e acute", "\xe9", 0x82, 0},
      {"u umlaut", "\xfc", 0x81, 0},
      {"pound", "\xa3", 0x9c, 0},
      {"nbsp", "\xa0", 0xff, 0},
      {"o slash: refused", "\xf8", key_refused, 0},
  };
  key_decoder d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode(d, c.bytes + "\xe9");
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, 1u);
    EXPECT_EQ(r.key.code, c.code);
  }
  std::setlocale(LC_CTYPE, "C");
}

// A broken byte is dropped alone; the byte that broke a sequence is decoded afresh.
TEST(key_decode, invalid_utf8_is_dropped) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"\x80", 1},          // continuation without a lead
      {"\xc0\xaf", 1},      // overlong lead
      {"\xff", 1},          //
      {"\xe0\x80\x80", 1},  // overlong three-byte form
      {"\xed\xa0\x80", 1},  // surrogate
      {"\xc3"
       "a",
       1},  // cut by an ordinary byte
      {"\xe2\x94"
       "a",
       2},
  };
  key_decoder d;
  for (const auto& [bytes, length] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    auto r = decode(d, bytes);
    EXPECT_EQ(r.status, decode_status::complete);
    EXPECT_EQ(r.length, length);
    EXPECT_EQ(r.key.code, -1);
  }
}

TEST(key_decode, code_page_437_round_trip) {
  for (int b = 1; b < 256; ++b) {
    char32_t ch = cp437_to_unicode(static_cast<unsigned char>(b));
    EXPECT_EQ(unicode_to_cp437(ch), b) << "byte " << b;
    if (b >= 0x20 && b < 0x7f) {
      EXPECT_EQ(ch, static_cast<char32_t>(b));
    } else {
      EXPECT_GE(ch, 0x80u) << "byte " << b << " shows a glyph, not a control character";
    }
  }
  EXPECT_EQ(cp437_to_unicode(0xb3), U'\u2502');
  EXPECT_EQ(cp437_to_unicode(0x01), U'\u263a');
}

// A terminal's own sequence, added as terminfo would, is known; plain control bytes are refused
// so they keep their meaning.
TEST(key_decode, added_sequences) {
  key_decoder d;
  EXPECT_EQ(decode(d, "\x1b[Z").key.code, -1);
  d.add_sequence("\x1b[Z", scan_up);
  auto r = decode(d, "\x1b[Z");
  EXPECT_EQ(r.key.code, key_extended);
  EXPECT_EQ(r.key.scan, scan_up);

  d.add_sequence("\x1bX1", scan_pgup);  // outside the CSI/SS3 forms
  EXPECT_EQ(decode(d, "\x1bX").status, decode_status::partial);
  r = decode(d, "\x1bX1");
  EXPECT_EQ(r.length, 3u);
  EXPECT_EQ(r.key.scan, scan_pgup);

  d.add_sequence("\x08", scan_left);
  EXPECT_EQ(decode(d, "\x08").key.code, key_backspace);
}

}  // namespace
