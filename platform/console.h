// The text console: an 80x25 screen of cells (character and attribute) with the current window,
// attribute and cursor. This model is the truth; a display shows it on a real terminal, and a
// key source supplies getch. Tests drive it cell by cell with scripted keys and no terminal.
#pragma once

#include <cstdarg>
#include <string_view>

namespace platform {

struct cell {
  unsigned char ch = ' ';
  unsigned char attr = 0x07;  // foreground 0-15 in bits 0-3, background 0-7 in bits 4-6, blink 7
};

class text_console;

// Where getch takes its keys: an ordinary key is its code 0-255; an extended key gives 0 and
// then its scan code on the next call.
class key_source {
 public:
  virtual ~key_source() = default;
  virtual int getch() = 0;
};

// Shows the model on a terminal; called before every wait for a key and when asked to.
class display {
 public:
  virtual ~display() = default;
  virtual void show(const text_console& console) = 0;
};

class text_console {
 public:
  static constexpr int columns = 80;
  static constexpr int rows = 25;

  text_console();

  void attach(key_source* keys, display* shown) {
    keys_ = keys;
    display_ = shown;
  }

  void window(int left, int top, int right, int bottom);
  void gotoxy(int x, int y);
  void textcolor(int c);
  void textbackground(int c);
  void clrscr();
  void cprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the bytes as cprintf writes its formatted output.
  void put_text(std::string_view text);
  // Shows the model (if a display is attached), then waits for a key. With no key source
  // attached every call reads ESC (27), so a loop waiting for a key always ends.
  int getch();
  // Shows the model now.
  void refresh();

  // The cursor, relative to the current window (1-based).
  int wherex() const { return cursor_x_ - left_ + 1; }
  int wherey() const { return cursor_y_ - top_ + 1; }
  // The cursor in screen coordinates (1-based).
  int cursor_x() const { return cursor_x_; }
  int cursor_y() const { return cursor_y_; }
  unsigned char attribute() const { return attr_; }
  // The current window in screen coordinates (1-based, inclusive).
  int window_left() const { return left_; }
  int window_top() const { return top_; }
  int window_right() const { return right_; }
  int window_bottom() const { return bottom_; }
  // A cell in screen coordinates (1-based column, row).
  const cell& at(int x, int y) const { return cells_[y - 1][x - 1]; }

 private:
  void put_char(unsigned char c);
  void scroll_window();

  cell cells_[rows][columns];
  int left_ = 1, top_ = 1, right_ = columns, bottom_ = rows;
  int cursor_x_ = 1, cursor_y_ = 1;
  unsigned char attr_ = 0x07;
  key_source* keys_ = nullptr;
  display* display_ = nullptr;
};

}  // namespace platform
