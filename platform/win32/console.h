// The text console on the Windows console: the screen model is drawn with WriteConsoleOutputW
// into a screen buffer of its own (code page 437 glyphs by their Unicode form, so bytes 1-31
// show as on the PC), and the keys come from the console input handle by virtual-key code. A
// win32_console_session owns the console from start to end and gives it back on every way out:
// its end or destruction, exit(), Ctrl+Break and closing the console. Ctrl+C typed is a key of
// the form. The screen the
// user had is left untouched underneath and shows again at the end.
//
//   platform::text_console con;
//   platform::win32::win32_console_session session;
//   if (!session.active() || !session.big_enough()) { ... refuse, say why ... }
//   session.attach(con);                       // con.getch() now shows the model and reads keys
//   ...
//   session.end();                             // or let the destructor do it
#pragma once

#include <string>

#include "platform/console.h"

namespace platform::win32 {

// Draws a text_console into the session's screen buffer: only the runs of cells that changed
// since the last show, then the cursor.
class win32_console_display : public display {
 public:
  void show(const text_console& console) override;
  // Forgets what the console shows, so the next show draws every cell.
  void invalidate() { drawn_ = false; }
  // Each console cell carries its own colours, so there is no resting colour to choose: kept
  // for the form's start-up, which tunes the terminal's.
  void rest_in(unsigned char) {}

 private:
  friend class win32_console_session;
  void* out_ = nullptr;  // the screen buffer (a HANDLE)
  bool drawn_ = false;
  cell shadow_[text_console::rows][text_console::columns]{};
};

// getch from the console input handle: extended keys as 0 and then their scan code. When the
// console goes away, or the session is not active, every read gives ESC, so each wait for a
// key ends. A change of the window's size draws the whole screen again.
class win32_console_keys : public key_source {
 public:
  int getch() override;

 private:
  friend class win32_console_session;
  // getch's answer for a decoded key: its character code, or 0 with the scan code to follow.
  int deliver(int code);
  void* in_ = nullptr;  // the console input (a HANDLE)
  win32_console_display* display_ = nullptr;
  const text_console* console_ = nullptr;
  bool live_ = false;
  int pending_scan_ = -1;
  int repeated_ = 0;  // a key held down, and how many more times it counts
  int repeats_ = 0;
};

// Why the form cannot run on this process's console, "" when it can: standard input and output
// must be the console, and its window at least 80x25.
std::string terminal_refusal();

class win32_console_session {
 public:
  win32_console_session();
  ~win32_console_session();
  win32_console_session(const win32_console_session&) = delete;
  win32_console_session& operator=(const win32_console_session&) = delete;

  bool active() const { return active_; }
  // The console window's size in rows and columns (0 when not active).
  int height() const { return height_; }
  int width() const { return width_; }
  bool big_enough() const {
    return height() >= text_console::rows && width() >= text_console::columns;
  }

  void attach(text_console& console) {
    keys_.console_ = &console;
    console.attach(&keys_, &display_);
  }
  win32_console_display& screen_display() { return display_; }

  // Gives the console back as it was; further shows and key reads are not allowed. Safe to
  // call more than once.
  void end();

 private:
  bool active_ = false;
  int width_ = 0;
  int height_ = 0;
  win32_console_display display_;
  win32_console_keys keys_;
};

}  // namespace platform::win32
