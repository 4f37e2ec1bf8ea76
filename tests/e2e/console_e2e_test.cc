// The terminal console end to end: console_probe draws a known screen through ncurses in a real
// pseudo-terminal, read back through libvterm, and logs the getch codes of real key sequences.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include "platform/key_decode.h"
#include "support/latin1_locale.h"
#include "support/vterm_session.h"

namespace kov_e2e {
namespace {

const std::string probe = CONSOLE_PROBE_BINARY;

// PC colour number (0-7) -> the terminal's colour index.
constexpr int terminal_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

session_setup probe_setup(std::map<std::string, std::string> env = {}) {
  session_setup setup;
  setup.argv = {probe};
  setup.env = {{"LC_ALL", "C.UTF-8"}};
  for (auto& [k, v] : env) setup.env[k] = v;
  return setup;
}

// Waits until the probe has drawn its screen and sits waiting for a key.
bool drawn(vterm_session& s) {
  return s.wait_until([&] {
    return s.find_text("KOV PROBE").has_value() && s.find_text("Yellow on red").has_value() &&
           s.cursor() == cursor_pos{2, 60};
  });
}

// Whether any SGR sequence in `raw` turns blinking on (parameter 5, not inside 38;5;n / 48;5;n).
bool sets_blink(const std::string& raw) {
  for (std::size_t at = raw.find("\x1b["); at != std::string::npos;
       at = raw.find("\x1b[", at + 1)) {
    std::size_t end = at + 2;
    while (end < raw.size() && ((raw[end] >= '0' && raw[end] <= '9') || raw[end] == ';')) ++end;
    if (end >= raw.size() || raw[end] != 'm') continue;
    std::vector<std::string> params{""};
    for (std::size_t i = at + 2; i < end; ++i) {
      if (raw[i] == ';')
        params.emplace_back();
      else
        params.back() += raw[i];
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (params[i] == "38" || params[i] == "48") {
        i += (i + 1 < params.size() && params[i + 1] == "2") ? 4 : 2;
        continue;
      }
      if (params[i] == "5") return true;
    }
  }
  return false;
}

bool modes_restored(const vterm_session& s) {
  const termios now = s.termios_now();
  const termios& start = s.termios_at_start();
  return now.c_lflag == start.c_lflag && now.c_iflag == start.c_iflag &&
         now.c_oflag == start.c_oflag;
}

TEST(console_e2e, model_cells_colours_and_cursor_reach_the_terminal) {
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s)) << s.screen_text();

  // Title row: white on blue across the whole row.
  EXPECT_EQ(s.row_text(0), " KOV PROBE");
  for (int col : {0, 1, 10, 79}) {
    cell_info c = s.cell(0, col);
    EXPECT_EQ(c.fg_index, 15) << col;
    EXPECT_EQ(c.bg_index, terminal_colour[1]) << col;
  }
  // The red window and nothing beyond its edges.
  EXPECT_EQ(s.find_text("Yellow on red"), (cursor_pos{2, 4}));
  EXPECT_EQ(s.cell(2, 4).fg_index, 8 + terminal_colour[6]);  // yellow: bright brown
  for (auto [row, col] : std::vector<std::pair<int, int>>{{2, 4}, {5, 39}, {4, 20}}) {
    EXPECT_EQ(s.cell(row, col).bg_index, terminal_colour[4]) << row << "," << col;
  }
  for (auto [row, col] : std::vector<std::pair<int, int>>{{2, 3}, {2, 40}, {1, 10}, {6, 10}}) {
    EXPECT_EQ(s.cell(row, col).bg_index, 0) << row << "," << col;
  }
  // All 16 foregrounds, all 8 backgrounds.
  for (int i = 0; i < 16; ++i) {
    cell_info c = s.cell(7, 2 * i);
    EXPECT_EQ(c.ch, static_cast<char32_t>('A' + i));
    EXPECT_EQ(c.fg_index, terminal_colour[i & 7] + (i & 8)) << "foreground " << i;
    EXPECT_EQ(c.bg_index, 0);
    EXPECT_FALSE(c.bold);
  }
  for (int j = 0; j < 8; ++j) {
    cell_info c = s.cell(8, 2 * j);
    EXPECT_EQ(c.ch, static_cast<char32_t>('a' + j));
    EXPECT_EQ(c.bg_index, terminal_colour[j]) << "background " << j;
    EXPECT_EQ(c.fg_index, 15);
  }
  EXPECT_EQ(s.cell(9, 0).ch, U'B');
  EXPECT_EQ(s.cell(9, 0).fg_index, terminal_colour[2]);
  EXPECT_TRUE(sets_blink(s.raw_output()));  // only the B has bit 7 set

  // Every code page 437 byte as its glyph, one cell each.
  EXPECT_EQ(s.cell(11, 0).ch, U'\u263A');
  EXPECT_EQ(s.cell(12, 0x82 - 0x7F).ch, U'\u00E9');
  EXPECT_EQ(s.cell(12, 0xC4 - 0x7F).ch, U'\u2500');
  EXPECT_EQ(s.cell(13, 0xDB - 0x7F - 80).ch, U'\u2588');
  for (int b = 1; b < 32; ++b) {
    if (b == '\n' || b == '\r') continue;
    EXPECT_EQ(s.cell(11, b - 1).ch, platform::cp437_to_unicode(static_cast<unsigned char>(b)))
        << "byte " << b;
  }
  for (int b = 0x7F; b <= 0xFF; ++b) {
    const int i = b - 0x7F;
    EXPECT_EQ(s.cell(12 + i / 80, i % 80).ch,
              platform::cp437_to_unicode(static_cast<unsigned char>(b)))
        << "byte " << b;
  }
  EXPECT_EQ(s.cell(13, 49).ch, U' ');  // the row after 0xFF ends where it should

  EXPECT_EQ(s.cursor(), (cursor_pos{2, 60}));
  EXPECT_TRUE(s.cursor_visible());
}

TEST(console_e2e, eight_colour_terminal_shows_bright_foregrounds_bold) {
  vterm_session s(probe_setup({{"TERM", "xterm"}}));
  ASSERT_TRUE(drawn(s)) << s.screen_text();
  struct expect {
    int pc, index;
    bool bold;
  };
  for (expect e : {expect{6, 3, false}, expect{14, 3, true}, expect{1, 4, false},
                   expect{9, 4, true}, expect{7, 7, false}, expect{15, 7, true}}) {
    cell_info c = s.cell(7, 2 * e.pc);
    EXPECT_EQ(c.fg_index, e.index) << "foreground " << e.pc;
    EXPECT_EQ(c.bold, e.bold) << "foreground " << e.pc;
  }
}

// The terminal rests between shows in pair 0's colours: by default its own, or the colours
// given to rest_in. Either way every cell shows its own colours, black backgrounds as colour 0
// rather than the terminal's default, blanks cleared in the right background, and the end gives
// the terminal back in its own default colours.
struct rest_case {
  const char* name;
  const char* term;
  int rest;        // the attribute given to rest_in; -1: none
  bool bright;     // 16 colours; otherwise 8 and bold
  int later = -1;  // then this to rest_in once the screen has been shown; -1: none
  friend void PrintTo(const rest_case& c, std::ostream* os) { *os << c.name; }
};

class resting_colours : public ::testing::TestWithParam<rest_case> {};

TEST_P(resting_colours, every_cell_keeps_its_colours_and_the_end_gives_the_defaults_back) {
  const rest_case& rc = GetParam();
  session_setup setup = probe_setup({{"TERM", rc.term}});
  if (rc.rest >= 0) setup.argv.insert(setup.argv.end(), {"--rest", std::to_string(rc.rest)});
  if (rc.later >= 0)
    setup.argv.insert(setup.argv.end(), {"--rest-later", std::to_string(rc.later)});
  vterm_session s(setup);
  ASSERT_TRUE(drawn(s)) << s.screen_text();

  auto expect_fg = [&](const cell_info& c, int pc, const std::string& where) {
    EXPECT_EQ(c.fg_index, terminal_colour[pc & 7] + (rc.bright ? (pc & 8) : 0)) << where;
    EXPECT_EQ(c.bold, !rc.bright && (pc & 8) != 0) << where;
  };
  for (int col : {0, 10, 79}) {
    expect_fg(s.cell(0, col), 15, "title " + std::to_string(col));
    EXPECT_EQ(s.cell(0, col).bg_index, terminal_colour[1]) << "title " << col;
  }
  expect_fg(s.cell(2, 4), 14, "window text");
  for (auto [row, col] : std::vector<std::pair<int, int>>{{2, 4}, {2, 30}, {5, 39}, {4, 20}}) {
    EXPECT_EQ(s.cell(row, col).bg_index, terminal_colour[4]) << row << "," << col;
  }
  for (auto [row, col] : std::vector<std::pair<int, int>>{{2, 3}, {2, 40}, {1, 10}, {6, 79}}) {
    EXPECT_EQ(s.cell(row, col).bg_index, 0) << row << "," << col;
  }
  for (int i = 0; i < 16; ++i) {
    expect_fg(s.cell(7, 2 * i), i, "foreground " + std::to_string(i));
    EXPECT_EQ(s.cell(7, 2 * i).bg_index, 0) << "foreground " << i;
  }
  for (int j = 0; j < 8; ++j) {
    expect_fg(s.cell(8, 2 * j), 15, "background " + std::to_string(j));
    EXPECT_EQ(s.cell(8, 2 * j).bg_index, terminal_colour[j]) << "background " << j;
  }
  EXPECT_EQ(s.cell(9, 0).fg_index, terminal_colour[2]);
  EXPECT_TRUE(sets_blink(s.raw_output()));

  // The key log, light grey on black, written after the form.
  s.send("x");
  ASSERT_TRUE(s.wait_for_text("[1]=120;")) << s.screen_text();
  const cursor_pos logged = *s.find_text("[1]=120;");
  for (int col = logged.col; col < logged.col + 8; ++col) {
    expect_fg(s.cell(logged.row, col), 7, "log " + std::to_string(col));
    EXPECT_EQ(s.cell(logged.row, col).bg_index, 0) << "log " << col;
  }

  s.send("q");
  ASSERT_TRUE(s.wait_exit().has_value());
  ASSERT_TRUE(s.wait_for_text("after the session")) << s.screen_text();
  const cursor_pos after = *s.find_text("after the session");
  const cell_info c = s.cell(after.row, after.col);
  EXPECT_TRUE(c.fg_default);
  EXPECT_TRUE(c.bg_default);
  EXPECT_FALSE(c.bold);
  EXPECT_TRUE(modes_restored(s));
}

INSTANTIATE_TEST_SUITE_P(
    console_e2e, resting_colours,
    ::testing::Values(rest_case{"default_256", "xterm-256color", -1, true},
                      rest_case{"yellow_on_red_256", "xterm-256color", 14 | 4 << 4, true},
                      rest_case{"light_grey_on_black_256", "xterm-256color", 7, true},
                      rest_case{"changed_after_showing", "xterm-256color", 7, true, 14 | 4 << 4},
                      rest_case{"default_8", "xterm", -1, false},
                      // With 8 colours yellow is bold brown, which does not rest; brown does.
                      rest_case{"yellow_on_red_8", "xterm", 14 | 4 << 4, false},
                      rest_case{"brown_on_red_8", "xterm", 6 | 4 << 4, false},
                      rest_case{"tmux", "tmux-256color", 14 | 4 << 4, true},
                      rest_case{"screen", "screen", 6 | 4 << 4, false},
                      rest_case{"linux", "linux", 6 | 4 << 4, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The C locale (and no locale at all) is taken as UTF-8: the glyphs go out as in C.UTF-8.
TEST(console_e2e, in_the_c_locale_glyphs_go_out_as_utf8) {
  for (const char* locale : {"C", "POSIX"}) {
    SCOPED_TRACE(locale);
    vterm_session s(probe_setup({{"LC_ALL", locale}}));
    ASSERT_TRUE(drawn(s)) << s.screen_text();
    EXPECT_EQ(s.cell(12, 0xC4 - 0x7F).ch, U'\u2500');
    EXPECT_EQ(s.cell(12, 0x82 - 0x7F).ch, U'\u00e9');
    EXPECT_EQ(s.cell(12, 0x80 - 0x7F).ch, U'\u00c7');
    EXPECT_EQ(s.cell(13, 0xE0 - 0x7F - 80).ch, U'\u03b1');
    EXPECT_EQ(s.row_text(0), " KOV PROBE");
  }
}

// A locale whose set lacks the glyphs: lines are drawn with the terminal's line-drawing set,
// and a character the set has no place for is shown as '?'.
TEST(console_e2e, without_a_utf8_locale_glyphs_fall_back_to_line_drawing_or_question_mark) {
  const auto& latin1 = test_support::latin1();
  if (!latin1) GTEST_SKIP() << latin1.why_not;
  std::map<std::string, std::string> env{{"LC_ALL", latin1.name}};
  if (!latin1.locpath.empty()) env["LOCPATH"] = latin1.locpath;
  vterm_session s(probe_setup(env));
  // The screen reader takes UTF-8, so the Latin-1 bytes are looked for in what was sent.
  ASSERT_TRUE(s.wait_until([&] { return s.raw_output().find("KOV PROBE") != std::string::npos; }))
      << s.raw_output();
  ASSERT_TRUE(drawn(s));
  const std::string raw = s.raw_output();
  EXPECT_EQ(raw.find("\xe2\x94"), std::string::npos) << "box drawing sent as UTF-8";
  EXPECT_TRUE(raw.find("\x1b(0") != std::string::npos || raw.find('\x0e') != std::string::npos)
      << "the line-drawing set is never chosen";
  EXPECT_EQ(raw.find("\xce\xb1"), std::string::npos) << "alpha sent as UTF-8";
  EXPECT_NE(raw.find("?"), std::string::npos);
}

struct key_case {
  const char* name;
  std::string bytes;
  std::vector<int> codes;
};

TEST(console_e2e, real_key_sequences_arrive_as_getch_codes) {
  // clang-format off
  const key_case keys[] = {
      {"up csi", "\x1b[A", {0, 72}},       {"up ss3", "\x1bOA", {0, 72}},
      {"down", "\x1b[B", {0, 80}},         {"right", "\x1b[C", {0, 77}},
      {"left ss3", "\x1bOD", {0, 75}},     {"f1 ss3", "\x1bOP", {0, 59}},
      {"f1 csi", "\x1b[11~", {0, 59}},     {"f2", "\x1bOQ", {0, 60}},
      {"f10", "\x1b[21~", {0, 68}},        {"home csi", "\x1b[H", {0, 71}},
      {"home ss3", "\x1bOH", {0, 71}},     {"home tilde", "\x1b[1~", {0, 71}},
      {"end csi", "\x1b[F", {0, 79}},      {"end ss3", "\x1bOF", {0, 79}},
      {"end tilde", "\x1b[4~", {0, 79}},   {"pgup", "\x1b[5~", {0, 73}},
      {"pgdn", "\x1b[6~", {0, 81}},        {"backspace 127", "\x7f", {8}},
      {"backspace 8", "\b", {8}},          {"enter", "\r", {13}},
      {"lone esc", "\x1b", {27}},          {"ctrl-c", "\x03", {3}},
      {"e acute", "\xc3\xa9", {130}},      {"plain", "a", {97}},
      {"unknown then x", "\x1b[99~x", {120}},
  };
  // clang-format on
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s)) << s.screen_text();
  int n = 0;
  for (const key_case& k : keys) {
    s.send(k.bytes);
    for (int code : k.codes) {
      const std::string line =
          std::string("[").append(std::to_string(++n)) + "]=" + std::to_string(code) + ";";
      ASSERT_TRUE(s.wait_for_text(line)) << k.name << ": no " << line << "\n" << s.screen_text();
    }
    EXPECT_FALSE(s.exited()) << k.name;
  }
  // Nothing more arrived than the table says: the next key gets the next number.
  s.send("z");
  const std::string last = std::string("[").append(std::to_string(++n)) + "]=122;";
  ASSERT_TRUE(s.wait_for_text(last)) << s.screen_text();
  s.send("q");
  auto status = s.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(modes_restored(s));
}

TEST(console_e2e, normal_end_gives_the_terminal_back) {
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s));
  // In raw mode Ctrl-C is a key, so the terminal's modes differ from the start while it runs.
  EXPECT_FALSE(modes_restored(s));
  EXPECT_EQ(s.termios_now().c_lflag & (ISIG | ICANON | ECHO), 0u);
  s.send("q");
  auto status = s.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(modes_restored(s));
  EXPECT_FALSE(s.find_text("KOV PROBE").has_value()) << "still on the probe's screen";
  EXPECT_TRUE(s.cursor_visible());
}

TEST(console_e2e, exit_gives_the_terminal_back) {
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s));
  s.send("e");
  auto status = s.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(modes_restored(s));
  EXPECT_FALSE(s.find_text("KOV PROBE").has_value()) << "still on the probe's screen";
}

class ending_signal : public ::testing::TestWithParam<int> {};

TEST_P(ending_signal, restores_the_terminal_then_ends_by_the_signal) {
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s));
  s.send_signal(GetParam());
  auto status = s.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, GetParam());
  EXPECT_TRUE(modes_restored(s));
  s.pump();
  EXPECT_FALSE(s.find_text("KOV PROBE").has_value()) << "still on the probe's screen";
  EXPECT_TRUE(s.cursor_visible());
}

INSTANTIATE_TEST_SUITE_P(console_e2e, ending_signal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST(console_e2e, resize_redraws_the_whole_model) {
  vterm_session s(probe_setup());
  ASSERT_TRUE(drawn(s));
  const std::size_t mark = s.raw_output().size();
  s.resize(30, 100);
  ASSERT_TRUE(s.wait_until([&] {
    return s.raw_output().find("KOV PROBE", mark) != std::string::npos;
  })) << "no redraw after the resize";
  ASSERT_TRUE(s.wait_until([&] { return s.cursor() == cursor_pos{2, 60}; }));
  EXPECT_EQ(s.find_text("Yellow on red"), (cursor_pos{2, 4}));
  EXPECT_EQ(s.cell(2, 4).bg_index, terminal_colour[4]);
  s.send("x");
  EXPECT_TRUE(s.wait_for_text("[1]=120;")) << s.screen_text();
}

TEST(console_e2e, terminal_smaller_than_80x25_is_refused) {
  session_setup setup = probe_setup();
  setup.rows = 24;
  vterm_session s(setup);
  EXPECT_TRUE(s.wait_for_text("terminal too small: 80x24")) << s.screen_text();
  auto status = s.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(modes_restored(s));
}

TEST(console_e2e, without_a_terminal_no_session_starts) {
  temp_dir dir;
  plain_setup setup;
  setup.launch = probe_setup();
  setup.stderr_path = dir / "err";
  plain_process p(setup);
  auto status = p.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(read_file(dir / "err").find("not a terminal"), std::string::npos);
}

}  // namespace
}  // namespace kov_e2e
