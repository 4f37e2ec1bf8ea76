// The text console on a real terminal: ncurses draws the screen model (only the cells that
// changed since the last show), and the keys come from the terminal's byte stream through the
// key decoder. A curses_session owns the terminal from start to end and gives it back on every
// way out: its end or destruction, exit(), and the ending signals of platform/posix/signals.h
// (after which the program ends by the same signal; SIGXFSZ is ignored, so a write past the file
// size limit fails instead). Stopped (SIGTSTP), it gives the terminal back too, and continued in
// the foreground it draws the whole screen again.
//
//   platform::text_console con;
//   platform::posix::curses_session session;          // standard input and output
//   if (!session.active() || !session.big_enough()) { ... refuse, say why ... }
//   session.attach(con);                       // con.getch() now shows the model and reads keys
//   ...
//   session.end();                             // or let the destructor do it
//
// The session keeps the terminal's mode itself; do not also hold a terminal_mode for the same
// terminal: one owner at a time tells the signal handlers how to give the terminal back.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/key_decode.h"
#include "platform/posix/keyboard.h"

typedef struct screen SCREEN;

namespace platform::posix {

// Draws a text_console through ncurses. Only valid while its session is active.
class curses_display : public display {
 public:
  void show(const text_console& console) override;
  // Forgets what the terminal shows, so the next show draws every cell (after a resize).
  void invalidate();
  // Draws the model last shown again, from scratch, if the terminal was resized or the program
  // continued after a stop meanwhile.
  void redraw_if_resized();
  // True when the terminal is smaller than the console now; show() then draws, in the part that
  // can be seen, a line that says so instead of the screen.
  bool too_small() const;
  // Waits (taking no key) for the terminal to change its size or the program to be continued,
  // and draws again.
  void wait_for_size();
  // The terminal rests in these colours (an attribute's foreground and background) between
  // shows, so a character written in them costs no colour change: give it the colours that
  // typing goes into. Without it, or for a bright foreground on a terminal of 8 colours (drawn
  // bold, which cannot rest), the terminal rests in its own default colours. Every cell shows
  // its own colours either way, and the end gives the terminal its own colours back. May be
  // called at any time; a change after a show redraws the cells it concerns.
  void rest_in(unsigned char attr);

 private:
  friend class curses_session;
  void setup_colours();
  void apply_rest();
  short curses_fg(int fg) const;
  void setup_glyphs();
  int colour_pair(int fg, int bg);
  void draw_cell(int y, int x, const cell& c);

  void take_resize();
  void show_too_small();

  const text_console* last_ = nullptr;
  bool live_ = false;  // the session is active
  int out_fd_ = -1;
  cell shadow_[text_console::rows][text_console::columns]{};
  bool drawn_[text_console::rows][text_console::columns]{};
  // How the colours reach the terminal: 16 foregrounds by colour, or 8 plus bold.
  bool colours_ = false;
  bool bright_colours_ = false;
  bool resume_ = false;   // continued after a stop: curses mode to be entered again
  int rest_attr_ = -1;    // the attribute given to rest_in; -1: none
  bool resting_ = false;  // pair 0 stands for rest_attr_'s colours, else the terminal's default
  std::array<short, 128> pairs_{};  // (fg, bg) -> pair number, 0 = not made yet
  short next_pair_ = 1;
  // Per byte: the wide character to draw, or 0 to draw `narrow_` instead.
  std::array<wchar_t, 256> wide_{};
  std::array<unsigned long, 256> narrow_{};  // a chtype: ASCII or an ACS character
};

// getch from a terminal's byte stream on `fd`: extended keys as 0 and then their scan code.
// When the input ends (hung up, closed), or the session that owns these keys is not active,
// every read gives ESC, so each wait for a key ends.
class terminal_keys : public key_source {
 public:
  terminal_keys(int fd, const key_decoder& decoder) : keyboard_(fd, decoder) {}
  int getch() override;
  posix::keyboard& keyboard() { return keyboard_; }

 private:
  friend class curses_session;
  posix::keyboard keyboard_;
  curses_display* display_ = nullptr;  // held back while it is too small
  bool live_ = true;
  int pending_scan_ = -1;
};

// The terminal's size in rows and columns, through `fd`: as the terminal reports it, or, where
// it reports 0x0 (a serial line, some containers), LINES and COLUMNS from the environment.
// 0x0 when it is not known.
struct terminal_size {
  int rows = 0;
  int columns = 0;
};
terminal_size size_of_terminal(int fd);

// Why the console cannot run on the terminal of `in_fd` / `out_fd`, "" when it can: they must
// be a terminal that $TERM describes, that can place the cursor, and of at least 80x25. Checked
// before anything is sent to the terminal, so a refusal stands alone on it.
std::string terminal_refusal(int in_fd = 0, int out_fd = 1);

class curses_session {
 public:
  // Takes over the terminal on `in_fd` / `out_fd`: raw keys (Ctrl-C is a key, not a signal), no
  // echo, colours. Not active when either is not a terminal or $TERM has no terminfo entry.
  explicit curses_session(int in_fd = 0, int out_fd = 1);
  ~curses_session();
  curses_session(const curses_session&) = delete;
  curses_session& operator=(const curses_session&) = delete;

  bool active() const { return screen_ != nullptr; }
  // The terminal's size now, in rows and columns (0 when not active).
  int height() const;
  int width() const;
  // The console needs the whole 80x25 screen.
  bool big_enough() const {
    return height() >= text_console::rows && width() >= text_console::columns;
  }

  // The console shows through this session and reads its keys.
  void attach(text_console& console) { console.attach(&keys_, &display_); }
  curses_display& screen_display() { return display_; }
  terminal_keys& keys() { return keys_; }

  // Gives the terminal back as it was; further shows and key reads are not allowed. Safe to
  // call more than once.
  void end();

 private:
  int in_fd_;
  int out_fd_;
  SCREEN* screen_ = nullptr;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  key_decoder decoder_;
  curses_display display_;
  terminal_keys keys_;
};

}  // namespace platform::posix
