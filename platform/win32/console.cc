#include "platform/win32/console.h"

#include <windows.h>

#include <cstdlib>
#include <utility>

#include "platform/charset.h"
#include "platform/win32/host.h"

namespace platform::win32 {

namespace {

// What the session took over, for the console control handler and exit() as much as for end().
HANDLE original_out = INVALID_HANDLE_VALUE;  // the screen buffer the user had
HANDLE form_out = INVALID_HANDLE_VALUE;      // the form's own
HANDLE console_in = INVALID_HANDLE_VALUE;
DWORD console_in_mode = 0;
bool taken = false;

void give_back() {
  if (!taken) return;
  taken = false;
  // The form's buffer is left blank, as the form leaves the screen on every way out: a console
  // that does not repaint on the switch back shows no stale form.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(form_out, &info)) {
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterW(form_out, L' ', cells, {0, 0}, &written);
    FillConsoleOutputAttribute(form_out, 0x07, cells, {0, 0}, &written);
  }
  SetConsoleActiveScreenBuffer(original_out);
  SetConsoleMode(console_in, console_in_mode);
}

// Ctrl+Break and closing the console end the form unsaved, with the console given back; so does
// a Ctrl+C event another program sends (typed, Ctrl+C is a key of the form).
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      give_back();
      ExitProcess(STATUS_CONTROL_C_EXIT);
    default:
      return FALSE;
  }
}

struct window_size {
  int columns = 0;
  int rows = 0;
};

bool size_of_window(HANDLE out, window_size& size) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return false;
  size.columns = info.srWindow.Right - info.srWindow.Left + 1;
  size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  return true;
}

}  // namespace

std::string terminal_refusal() {
  DWORD mode = 0;
  window_size size;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ||
      !size_of_window(GetStdHandle(STD_OUTPUT_HANDLE), size))
    return "needs a console (standard input and output)";
  if (size.rows < text_console::rows || size.columns < text_console::columns)
    return "the console is " + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
           "; the form needs at least " + std::to_string(text_console::columns) + "x" +
           std::to_string(text_console::rows);
  return {};
}

win32_console_session::win32_console_session() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD in_mode = 0;
  window_size size;
  if (!GetConsoleMode(in, &in_mode) || !size_of_window(out, size)) return;
  width_ = size.columns;
  height_ = size.rows;
  HANDLE screen =
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  // The form's buffer is the window's size, so nothing scrolls; where the console keeps
  // another size, the form still stands at the buffer's top left.
  SetConsoleScreenBufferSize(screen, {static_cast<SHORT>(width_), static_cast<SHORT>(height_)});
  const SMALL_RECT whole{0, 0, static_cast<SHORT>(width_ - 1), static_cast<SHORT>(height_ - 1)};
  SetConsoleWindowInfo(screen, TRUE, &whole);

  original_out = out;
  form_out = screen;
  console_in = in;
  console_in_mode = in_mode;
  taken = true;
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(give_back);
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  SetConsoleMode(in, win32::form_input_mode(in_mode));
  if (!SetConsoleActiveScreenBuffer(screen)) {
    give_back();
    CloseHandle(screen);
    form_out = INVALID_HANDLE_VALUE;
    return;
  }
  display_.out_ = screen;
  keys_.in_ = in;
  keys_.display_ = &display_;
  keys_.live_ = true;
  active_ = true;
}

win32_console_session::~win32_console_session() { end(); }

void win32_console_session::end() {
  if (!active_) return;
  active_ = false;
  keys_.live_ = false;
  give_back();
  SetConsoleCtrlHandler(on_console_event, FALSE);
  CloseHandle(form_out);
  form_out = INVALID_HANDLE_VALUE;
  display_.out_ = nullptr;
}

void win32_console_display::show(const text_console& console) {
  if (out_ == nullptr) return;
  static CHAR_INFO cells[text_console::rows][text_console::columns];
  for (int y = 0; y < text_console::rows; ++y) {
    int first = -1, last = -1;
    for (int x = 0; x < text_console::columns; ++x) {
      const cell& c = console.at(x + 1, y + 1);
      const cell& was = shadow_[y][x];
      if (drawn_ && c.ch == was.ch && c.attr == was.attr) continue;
      if (first < 0) first = x;
      last = x;
      cells[y][x].Char.UnicodeChar = static_cast<WCHAR>(cp437_to_unicode(c.ch));
      // Bit 7 is the DOS blink; on the console it would brighten the background instead.
      cells[y][x].Attributes = static_cast<WORD>(c.attr & 0x7f);
      shadow_[y][x] = c;
    }
    if (first < 0) continue;
    SMALL_RECT region{static_cast<SHORT>(first), static_cast<SHORT>(y), static_cast<SHORT>(last),
                      static_cast<SHORT>(y)};
    WriteConsoleOutputW(out_, &cells[0][0], {text_console::columns, text_console::rows},
                        {static_cast<SHORT>(first), static_cast<SHORT>(y)}, &region);
  }
  drawn_ = true;
  SetConsoleCursorPosition(out_, {static_cast<SHORT>(console.cursor_x() - 1),
                                  static_cast<SHORT>(console.cursor_y() - 1)});
}

int win32_console_keys::getch() {
  if (pending_scan_ >= 0) return std::exchange(pending_scan_, -1);
  if (repeats_ > 0) {
    --repeats_;
    return deliver(repeated_);
  }
  while (live_) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (!ReadConsoleInputW(in_, &rec, 1, &n) || n == 0) {
      live_ = false;  // the console went away
      break;
    }
    if (rec.EventType == WINDOW_BUFFER_SIZE_EVENT && display_ != nullptr && console_ != nullptr) {
      display_->invalidate();
      display_->show(*console_);
      continue;
    }
    if (rec.EventType != KEY_EVENT) continue;
    const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
    const int code = win32::decode_key(k.bKeyDown != 0, k.wVirtualKeyCode, k.wVirtualScanCode,
                                       k.uChar.UnicodeChar, k.dwControlKeyState);
    if (code < 0) continue;
    // A key held down may come as one event with a count.
    if (k.wRepeatCount > 1) {
      repeated_ = code;
      repeats_ = k.wRepeatCount - 1;
    }
    return deliver(code);
  }
  return 27;
}

int win32_console_keys::deliver(int code) {
  if ((code & 0xff) != 0) return code & 0xff;
  pending_scan_ = code >> 8;
  return 0;
}

}  // namespace platform::win32
