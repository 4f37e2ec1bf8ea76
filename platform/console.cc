// The screen model of the text console: cells, the current window, attribute and cursor.
#include "platform/console.h"

#include <string>

#include "platform/format.h"

namespace platform {

text_console::text_console() = default;

// Edges are 1-based screen positions, both ends included. A window that does not fit is ignored
// whole, leaving the old one and its cursor.
void text_console::window(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > columns || bottom > rows || right < left || bottom < top) {
    return;
  }
  left_ = left;
  top_ = top;
  right_ = right;
  bottom_ = bottom;
  cursor_x_ = left_;
  cursor_y_ = top_;
}

void text_console::gotoxy(int x, int y) {
  // Compare in window coordinates first so a huge x or y cannot overflow the sum.
  if (x < 1 || y < 1 || x > right_ - left_ + 1 || y > bottom_ - top_ + 1) return;
  // With a window starting at column 10, x = 1 is screen column 10.
  cursor_x_ = left_ + x - 1;
  cursor_y_ = top_ + y - 1;
}

void text_console::textcolor(int c) {
  // Bits 4-6, the background, stay: 0x17 with colour 14 becomes 0x1E.
  attr_ = static_cast<unsigned char>((attr_ & 0x70) | (c & 0x8F));
}

void text_console::textbackground(int c) {
  // Only three bits of c count: 0x1E with background 4 becomes 0x4E.
  attr_ = static_cast<unsigned char>((attr_ & 0x8F) | ((c & 0x07) << 4));
}

void text_console::clrscr() {
  for (int y = top_; y <= bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = cell{' ', attr_};
  }
  cursor_x_ = left_;
  cursor_y_ = top_;
}

void text_console::cprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(format, args, [this](std::string_view text) { put_text(text); });
  va_end(args);
}

void text_console::put_text(std::string_view text) {
  for (char c : text) put_char(static_cast<unsigned char>(c));
}

// A line feed moves down but keeps the column; callers send '\r' as well to start a new line.
void text_console::put_char(unsigned char c) {
  if (c == '\r') {
    cursor_x_ = left_;
    return;
  }
  if (c != '\n') {
    cells_[cursor_y_ - 1][cursor_x_ - 1] = cell{c, attr_};
    // Filling the last column wraps at once, so a character in the bottom right cell scrolls the
    // window.
    if (++cursor_x_ <= right_) return;
    cursor_x_ = left_;
  }
  if (++cursor_y_ > bottom_) {
    scroll_window();
    cursor_y_ = bottom_;
  }
}

void text_console::scroll_window() {
  // Going from the top down, each row is read before it is overwritten.
  for (int y = top_; y < bottom_; ++y) {
    for (int x = left_; x <= right_; ++x) cells_[y - 1][x - 1] = cells_[y][x - 1];
  }
  for (int x = left_; x <= right_; ++x) cells_[bottom_ - 1][x - 1] = cell{' ', attr_};
}

int text_console::getch() {
  if (keys_ == nullptr) return 27;
  // Shows pending output before waiting for a key.
  refresh();
  return keys_->getch();
}

void text_console::refresh() {
  if (display_ != nullptr) display_->show(*this);
}

}  // namespace platform
