// The screen model of the text console, checked cell by cell.
#include "platform/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/row_text.h"

namespace {

using platform::text_console;

using test_support::row_text;

// Coordinates are screen ones and start at 1. In attr the low four bits are the foreground, bits 4
// to 6 the background and bit 7 the blink.
struct expected_cell {
  int x, y;
  unsigned char ch;
  unsigned char attr;
};

// run works on a fresh console. Only the listed cells are checked, so a case has to name the
// neighbours that must stay untouched as well.
struct console_case {
  const char* name;
  std::function<void(text_console&)> run;
  std::vector<expected_cell> cells;
  int cursor_x, cursor_y;  // screen coordinates
};

class console_cases : public ::testing::TestWithParam<console_case> {};

TEST_P(console_cases, cells_and_cursor) {
  // at() takes screen coordinates whatever window the case has left set, so the cells need no
  // translation.
  const console_case& c = GetParam();
  text_console con;
  c.run(con);
  for (const expected_cell& e : c.cells) {
    EXPECT_EQ(con.at(e.x, e.y).ch, e.ch) << "char at " << e.x << "," << e.y;
    EXPECT_EQ(con.at(e.x, e.y).attr, e.attr) << "attribute at " << e.x << "," << e.y;
  }
  EXPECT_EQ(con.cursor_x(), c.cursor_x);
  EXPECT_EQ(con.cursor_y(), c.cursor_y);
}

// clang-format off
const console_case cases[] = {
    {"write_at_start", [](text_console& k) { k.put_text("ab"); },
     {{1, 1, 'a', 0x07}, {2, 1, 'b', 0x07}, {3, 1, ' ', 0x07}}, 3, 1},
    {"gotoxy_relative_to_window",
     [](text_console& k) {
       // The arguments are left, top, right, bottom. Column 3, row 2 of this window is screen cell
       // (10+3-1, 5+2-1) = (12,6).
       k.window(10, 5, 20, 8);
       k.gotoxy(3, 2);
       k.put_text("x");
     },
     {{12, 6, 'x', 0x07}}, 13, 6},
    {"gotoxy_outside_window_ignored",
     [](text_console& k) {
       k.window(10, 5, 20, 8);
       // The last accepted position, screen cell (11,6). Each call after it is out of range and
       // must leave the cursor here.
       k.gotoxy(2, 2);
       k.gotoxy(12, 1);  // one column past the right edge
       k.gotoxy(1, 5);   // one row below the bottom
       k.gotoxy(0, 1);
       k.gotoxy(1, 0);
       k.gotoxy(-5, -5);
       // Adding the window's left edge to this value would overflow an int, so the range test
       // cannot be made on the sum.
       k.gotoxy(2147483647, 2147483647);
       k.put_text("y");
     },
     {{11, 6, 'y', 0x07}}, 12, 6},
    {"gotoxy_bottom_right_of_window_accepted",
     [](text_console& k) {
       k.window(10, 5, 20, 8);
       // The window is 20-10+1 = 11 columns by 8-5+1 = 4 rows, so this is the largest position it
       // takes.
       k.gotoxy(11, 4);
     },
     {}, 20, 8},
    {"bad_window_ignored",
     [](text_console& k) {
       k.window(5, 5, 30, 10);
       // Screen cell (7,7). A rejected window changes neither the window nor the cursor, so the z
       // still lands here.
       k.gotoxy(3, 3);
       k.window(0, 1, 10, 10);    // left off the screen
       k.window(1, 0, 10, 10);    // top off the screen
       k.window(1, 1, 81, 10);    // right off the screen
       k.window(1, 1, 10, 26);    // bottom off the screen
       k.window(20, 1, 19, 10);   // right < left
       k.window(1, 10, 10, 9);    // bottom < top
       k.put_text("z");
     },
     {{7, 7, 'z', 0x07}}, 8, 7},
    {"window_puts_cursor_top_left", [](text_console& k) { k.window(30, 12, 50, 20); }, {}, 30, 12},
    {"one_cell_window_accepted",
     [](text_console& k) {
       // Left equal to right and top equal to bottom is still a valid window; only a smaller right
       // or bottom is refused.
       k.window(80, 25, 80, 25);
       k.gotoxy(1, 1);
     },
     {}, 80, 25},
    {"wrap_at_window_right_edge",
     [](text_console& k) {
       // Four columns wide: abcd fills row 5 and ef continues at the left edge of row 6, with
       // column 14 left blank.
       k.window(10, 5, 13, 8);
       k.put_text("abcdef");
     },
     {{10, 5, 'a', 0x07}, {13, 5, 'd', 0x07}, {14, 5, ' ', 0x07}, {10, 6, 'e', 0x07},
      {11, 6, 'f', 0x07}},
     12, 6},
    {"newline_keeps_column",
     [](text_console& k) {
       k.window(10, 5, 20, 8);
       k.gotoxy(4, 1);
       // A newline moves down only. The a at column 13 leaves the cursor at 14, and that is where
       // the b goes on the next row.
       k.put_text("a\nb");
     },
     {{13, 5, 'a', 0x07}, {14, 6, 'b', 0x07}, {10, 6, ' ', 0x07}}, 15, 6},
    {"carriage_return_to_left_edge",
     [](text_console& k) {
       k.window(10, 5, 20, 8);
       k.gotoxy(4, 2);
       // The return goes back to the window's left edge, column 10, on the same row and erases
       // nothing, so a and b stay.
       k.put_text("ab\rc");
     },
     {{10, 6, 'c', 0x07}, {13, 6, 'a', 0x07}, {14, 6, 'b', 0x07}}, 11, 6},
    {"newline_on_bottom_row_scrolls_window",
     [](text_console& k) {
       k.window(10, 5, 12, 6);
       k.put_text("abc");  // fills the top row, cursor to the bottom row
       // The scroll takes d up to row 5 and drops abc. The cursor keeps column 11 on the emptied
       // bottom row.
       k.put_text("d\n");  // d on the bottom row, then one row below it
     },
     {{10, 5, 'd', 0x07}, {11, 5, ' ', 0x07}, {10, 6, ' ', 0x07}, {11, 6, ' ', 0x07}}, 11, 6},
    {"bottom_right_cell_scrolls_window_at_once",
     [](text_console& k) {
       k.window(10, 5, 12, 6);
       // The f fills the last cell and the window scrolls right then, not when the next character
       // comes: def is already on the top row and the cursor waits on a blank one.
       k.put_text("abcdef");
     },
     {{10, 5, 'd', 0x07}, {11, 5, 'e', 0x07}, {12, 5, 'f', 0x07},
      {10, 6, ' ', 0x07}, {12, 6, ' ', 0x07}},
     10, 6},
    {"scroll_leaves_outside_of_window_alone",
     [](text_console& k) {
       k.put_text("X");           // (1,1), outside the later window
       k.gotoxy(11, 4);
       k.put_text("L");           // (11,4): just above the window
       k.gotoxy(9, 5);
       k.put_text("M");           // (9,5): just left of the window
       // Setting the window also moves the cursor to its top left, so the text starts at (10,5).
       k.window(10, 5, 12, 6);
       // The scroll after f moves only columns 10 to 12 of rows 5 and 6; g then starts the new
       // bottom row.
       k.put_text("abcdefg");
     },
     {{1, 1, 'X', 0x07}, {11, 4, 'L', 0x07}, {9, 5, 'M', 0x07}, {10, 5, 'd', 0x07},
      {10, 6, 'g', 0x07}},
     11, 6},
    {"scrolled_row_takes_current_attribute",
     [](text_console& k) {
       k.window(1, 24, 80, 25);
       k.textcolor(14);
       k.textbackground(1);
       // Row 2 of this window is screen row 25, so q lands in the last cell and forces a scroll.
       k.gotoxy(80, 2);
       // q moves up to row 24, and the new row is filled with background 1 and foreground 14,
       // 0x1E. Row 23 lies outside the window and keeps 0x07.
       k.put_text("q");
     },
     {{80, 24, 'q', 0x1E}, {1, 25, ' ', 0x1E}, {80, 25, ' ', 0x1E}, {1, 23, ' ', 0x07}}, 1, 25},
    {"whole_screen_scrolls_at_last_cell",
     [](text_console& k) {
       k.put_text("top");
       k.gotoxy(80, 25);
       // The scroll lifts this to row 24 and pushes "top" off the screen.
       k.put_text("!");
     },
     {{1, 1, ' ', 0x07}, {80, 24, '!', 0x07}, {80, 25, ' ', 0x07}}, 1, 25},
    {"textcolor_sets_foreground_and_blink",
     [](text_console& k) {
       k.textbackground(3);
       // Blink 0x80, background 3 as 0x30 and foreground 0x0E add up to 0xBE. The next call has no
       // blink bit and so clears it, giving 0x31.
       k.textcolor(14 | 128);
       k.put_text("a");
       k.textcolor(1);
       k.put_text("b");
     },
     {{1, 1, 'a', 0xBE}, {2, 1, 'b', 0x31}}, 3, 1},
    {"textcolor_keeps_only_colour_and_blink_bits",
     [](text_console& k) {
       k.textbackground(2);
       // 0x7F loses bits 4 to 6 and leaves 0x0F, which joins background 2 as 0x2F.
       k.textcolor(0x7F);  // bits 4-6 belong to the background
       k.put_text("a");
     },
     {{1, 1, 'a', 0x2F}}, 2, 1},
    {"textbackground_mod_8",
     [](text_console& k) {
       k.textcolor(15);
       // 12 mod 8 is 4, so the attribute is 0x4F; without the reduction the extra bit would switch
       // blink on.
       k.textbackground(12);
       k.put_text("a");
       k.textbackground(7);
       k.put_text("b");
     },
     {{1, 1, 'a', 0x4F}, {2, 1, 'b', 0x7F}}, 3, 1},
    {"textbackground_keeps_blink",
     [](text_console& k) {
       k.textcolor(128 | 4);
       // Only bits 4 to 6 are replaced: 0x84 becomes 0x94.
       k.textbackground(1);
       k.put_text("a");
     },
     {{1, 1, 'a', 0x94}}, 2, 1},
    {"clrscr_fills_window_only",
     [](text_console& k) {
       k.put_text("outside");
       k.window(3, 2, 5, 3);
       k.textbackground(1);
       k.textcolor(15);
       // Six characters fill the 3 by 2 window and scroll it, so the clear starts from a window
       // already in use.
       k.put_text("abcdef");
       // Fills with the current attribute, 0x1F, and sends the cursor to the window's top left.
       k.clrscr();
     },
     {{3, 2, ' ', 0x1F}, {5, 3, ' ', 0x1F}, {2, 2, ' ', 0x07}, {6, 3, ' ', 0x07},
      {1, 1, 'o', 0x07}, {7, 1, 'e', 0x07}},
     3, 2},
    {"every_byte_is_one_cell",
     [](text_console& k) {
       const char bytes[] = {'\x01', '\x1b', '\x7f', '\x82', '\xff', '\t', '\b', '\0'};
       // The length is given explicitly because a C string would end at the NUL. Tab and backspace
       // are stored as cells as well and do not move the cursor in their own way.
       k.put_text(std::string_view(bytes, sizeof bytes));
     },
     {{1, 1, 0x01, 0x07}, {2, 1, 0x1B, 0x07}, {3, 1, 0x7F, 0x07}, {4, 1, 0x82, 0x07},
      {5, 1, 0xFF, 0x07}, {6, 1, '\t', 0x07}, {7, 1, '\b', 0x07}, {8, 1, 0x00, 0x07}},
     9, 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(model, console_cases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(console, starts_blank_light_grey_on_black_with_whole_screen_window) {
  text_console con;
  for (int y = 1; y <= text_console::rows; ++y) {
    for (int x = 1; x <= text_console::columns; ++x) {
      // ASSERT stops at the first wrong cell, where EXPECT could report all 2000.
      ASSERT_EQ(con.at(x, y).ch, ' ');
      ASSERT_EQ(con.at(x, y).attr, 0x07);
    }
  }
  EXPECT_EQ(con.attribute(), 0x07);
  EXPECT_EQ(con.window_left(), 1);
  EXPECT_EQ(con.window_top(), 1);
  EXPECT_EQ(con.window_right(), 80);
  EXPECT_EQ(con.window_bottom(), 25);
  EXPECT_EQ(con.wherex(), 1);
  EXPECT_EQ(con.wherey(), 1);
}

TEST(console, cprintf_formats_and_writes_nul_from_percent_c) {
  text_console con;
  con.window(5, 3, 20, 10);
  // The NUL is part of the output, so its length has to come from the formatter and not from a
  // search for the terminator. Five cells are written, from column 5 to 9.
  con.cprintf("%s=%c%c", "ab", 'Z', 0);
  EXPECT_EQ(row_text(con, 3, 5, 8), "ab=Z");
  EXPECT_EQ(con.at(9, 3).ch, 0);
  // Window-relative: screen column 10 in a window that starts at 5.
  EXPECT_EQ(con.wherex(), 6);
  EXPECT_EQ(con.wherey(), 1);
}

TEST(console, cprintf_longer_than_a_screen_keeps_the_last_rows) {
  text_console con;
  con.window(1, 1, 10, 3);
  std::string many;
  // The letters start over after z, so the rows of ten read a to j, k to t, u to d and e to n.
  // Filling the third row and then the fourth scrolls once each, which drops the first two.
  for (int i = 0; i < 40; ++i) many += static_cast<char>('a' + i % 26);
  con.cprintf("%s", many.c_str());
  // 40 characters in 10-wide rows: four full rows, the window holds the last two and a blank.
  EXPECT_EQ(row_text(con, 1, 1, 10), "uvwxyzabcd");
  EXPECT_EQ(row_text(con, 2, 1, 10), "efghijklmn");
  EXPECT_EQ(row_text(con, 3, 1, 10), "          ");
  EXPECT_EQ(row_text(con, 4, 1, 10), "          ");
  EXPECT_EQ(con.wherex(), 1);
  EXPECT_EQ(con.wherey(), 3);
}

// Keeps the top left character at each show, so the string tells how often the screen was shown
// and what it held each time.
class recording_display : public platform::display {
 public:
  void show(const text_console& console) override {
    shown.push_back(static_cast<char>(console.at(1, 1).ch));
  }
  std::string shown;
};

// Hands out 40, 41 and so on, never waiting, so a test can tell which read a key came from.
class counting_keys : public platform::key_source {
 public:
  int getch() override { return next++; }
  int next = 40;
};

TEST(console, getch_shows_the_model_before_each_key) {
  text_console con;
  recording_display shown;
  counting_keys keys;
  con.attach(&keys, &shown);
  con.put_text("A");
  EXPECT_EQ(con.getch(), 40);
  // Goes back to the recorded cell so that the second show sees B where the first saw A.
  con.gotoxy(1, 1);
  con.put_text("B");
  EXPECT_EQ(con.getch(), 41);
  EXPECT_EQ(shown.shown, "AB");
}

// With nothing attached, getch returns Esc (27) at once instead of waiting for a key that cannot
// come.
TEST(console, getch_without_keyboard_reads_esc) {
  text_console con;
  EXPECT_EQ(con.getch(), 27);
}

}  // namespace
