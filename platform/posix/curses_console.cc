// The text console on a terminal, through ncurses.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include "platform/posix/curses_console.h"

#include <curses.h>
// curses names these as macros; here they are the console's own operations.
#undef getch
#undef refresh
#include <poll.h>
#include <term.h>
// term.h names capabilities as macros too.
#undef lines
#undef columns
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/charset.h"
#include "platform/keys.h"
#include "platform/posix/signals.h"
#include "platform/posix/terminfo.h"

namespace platform::posix {

namespace {

termios user_mode{};                        // the terminal as the user had it before the session
curses_session* current_session = nullptr;  // the one ended by exit()

void end_at_exit() {
  if (current_session != nullptr) current_session->end();
}

// PC colour numbers 0-7 (black, blue, green, cyan, red, magenta, brown, light grey) in curses'
// order (black, red, green, yellow, blue, magenta, cyan, white).
constexpr short pc_to_curses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Where the locale cannot show a code page 437 glyph: the nearest line-drawing character.
chtype acs_for(char32_t u) {
  // clang-format off
  switch (u) {
    case 0x2500: case 0x2550: return ACS_HLINE;
    case 0x2502: case 0x2551: return ACS_VLINE;
    case 0x250C: case 0x2552: case 0x2553: case 0x2554: return ACS_ULCORNER;
    case 0x2510: case 0x2555: case 0x2556: case 0x2557: return ACS_URCORNER;
    case 0x2514: case 0x2558: case 0x2559: case 0x255A: return ACS_LLCORNER;
    case 0x2518: case 0x255B: case 0x255C: case 0x255D: return ACS_LRCORNER;
    case 0x251C: case 0x255E: case 0x255F: case 0x2560: return ACS_LTEE;
    case 0x2524: case 0x2561: case 0x2562: case 0x2563: return ACS_RTEE;
    case 0x252C: case 0x2564: case 0x2565: case 0x2566: return ACS_TTEE;
    case 0x2534: case 0x2567: case 0x2568: case 0x2569: return ACS_BTEE;
    case 0x253C: case 0x256A: case 0x256B: case 0x256C: return ACS_PLUS;
    case 0x2591: case 0x2592: return ACS_CKBOARD;
    case 0x2593: return ACS_BOARD;
    case 0x2588: case 0x258C: case 0x2590: case 0x2580: case 0x2584: case 0x25A0: return ACS_BLOCK;
    case 0x00B0: return ACS_DEGREE;
    case 0x00B1: return ACS_PLMINUS;
    case 0x2219: case 0x00B7: case 0x2022: case 0x25D8: return ACS_BULLET;
    case 0x25C4: case 0x2190: return ACS_LARROW;
    case 0x25BA: case 0x2192: return ACS_RARROW;
    case 0x25B2: case 0x2191: return ACS_UARROW;
    case 0x25BC: case 0x2193: return ACS_DARROW;
    case 0x2264: return ACS_LEQUAL;
    case 0x2265: return ACS_GEQUAL;
    case 0x03C0: return ACS_PI;
    case 0x00A3: return ACS_STERLING;
    case 0x2666: return ACS_DIAMOND;
    default: return '?';
  }
  // clang-format on
}

bool same(const cell& a, const cell& b) { return a.ch == b.ch && a.attr == b.attr; }

}  // namespace

// ---- display ----

void curses_display::setup_colours() {
  colours_ = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS > 1;
  bright_colours_ = colours_ && COLORS >= 16;
  apply_rest();
}

short curses_display::curses_fg(int fg) const {
  return static_cast<short>(pc_to_curses[fg & 7] + ((fg & 8) != 0 && bright_colours_ ? 8 : 0));
}

void curses_display::apply_rest() {
  if (!colours_) return;
  // ncurses ends every update in pair 0's colours. Cells in those colours are drawn in pair 0
  // and so cost no colour change at all; every other cell has a pair of its own, so it shows
  // exactly its colours whatever the terminal's own default is. A bright foreground on 8
  // colours is drawn bold, which is not pair 0's normal rendition: each such character would
  // switch bold on and off again, so the terminal rests in its own colours instead.
  if (rest_attr_ >= 0 && (bright_colours_ || (rest_attr_ & 0x08) == 0)) {
    resting_ = true;
    assume_default_colors(curses_fg(rest_attr_ & 0x0F), pc_to_curses[(rest_attr_ >> 4) & 7]);
  } else {
    resting_ = false;
    use_default_colors();  // when the terminal cannot, pair 0 stays white on black, unused
  }
}

void curses_display::rest_in(unsigned char attr) {
  rest_attr_ = attr & 0x7F;
  if (!live_) return;
  apply_rest();
  // Cells drawn in pair 0 meant the colours before; draw them all again with the new mapping
  // (ncurses sends only the cells whose colours really change).
  invalidate();
}

void curses_display::setup_glyphs() {
  // The locale decides which characters the terminal is sent as themselves; the others are shown
  // as the nearest line-drawing character, else '?'.
  for (int b = 0; b < 256; ++b) {
    wide_[b] = 0;
    if (b == 0) {
      narrow_[b] = ' ';
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      narrow_[b] = static_cast<chtype>(b);
      continue;
    }
    const char32_t u = cp437_to_unicode(static_cast<unsigned char>(b));
    const auto w = static_cast<wchar_t>(u);
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    if (!host_is_ascii() && std::wcrtomb(bytes, w, &state) != static_cast<std::size_t>(-1) &&
        wcwidth(w) == 1) {
      wide_[b] = w;
      continue;
    }
    narrow_[b] = acs_for(u);
  }
}

int curses_display::colour_pair(int fg, int bg) {
  if (!colours_) return 0;
  if (!bright_colours_) fg &= 7;
  if (resting_ && curses_fg(fg) == curses_fg(rest_attr_ & 0x0F) && bg == ((rest_attr_ >> 4) & 7)) {
    return 0;
  }
  short& pair = pairs_[static_cast<std::size_t>(fg + 16 * bg)];
  if (pair == 0 && next_pair_ < std::min(COLOR_PAIRS, 32767)) {
    const short f = static_cast<short>(pc_to_curses[fg & 7] + ((fg & 8) ? 8 : 0));
    if (init_pair(next_pair_, f, pc_to_curses[bg]) == OK) pair = next_pair_++;
  }
  return pair;
}

void curses_display::draw_cell(int y, int x, const cell& c) {
  const int fg = c.attr & 0x0F;
  const int bg = (c.attr >> 4) & 0x07;
  attr_t attrs = A_NORMAL;
  if ((c.attr & 0x80) != 0) attrs |= A_BLINK;
  if ((fg & 8) != 0 && !bright_colours_) attrs |= A_BOLD;
  if (!colours_ && bg != 0) attrs |= A_REVERSE;
  const int pair = colour_pair(fg, bg);
  if (wide_[c.ch] != 0) {
    const wchar_t text[2] = {wide_[c.ch], L'\0'};
    cchar_t shown;
    setcchar(&shown, text, attrs, static_cast<short>(pair), nullptr);
    mvwadd_wch(stdscr, y, x, &shown);
  } else {
    mvwaddch(stdscr, y, x, static_cast<chtype>(narrow_[c.ch]) | attrs | COLOR_PAIR(pair));
  }
}

void curses_display::invalidate() {
  for (auto& row : drawn_) std::fill(std::begin(row), std::end(row), false);
}

void curses_display::show(const text_console& console) {
  last_ = &console;
  if (!live_) return;
  if (resume_ || signals::take_continued()) {
    // Continued after a stop, which gave the user the terminal behind ncurses' back: leave and
    // re-enter curses mode through ncurses, so it draws the whole screen afresh.
    resume_ = false;
    endwin();
    invalidate();
    clearok(curscr, TRUE);
  }
  take_resize();
  if (too_small()) {
    show_too_small();
    return;
  }
  const int h = std::min(LINES, text_console::rows);
  const int w = std::min(COLS, text_console::columns);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const cell& c = console.at(x + 1, y + 1);
      if (drawn_[y][x] && same(shadow_[y][x], c)) continue;
      draw_cell(y, x, c);
      shadow_[y][x] = c;
      drawn_[y][x] = true;
    }
  }
  wmove(stdscr, std::min(console.cursor_y(), h) - 1, std::min(console.cursor_x(), w) - 1);
  wrefresh(stdscr);
}

void curses_display::take_resize() {
  if (!signals::take_resize()) return;
  const terminal_size size = size_of_terminal(out_fd_);
  if (size.rows > 0 && size.columns > 0) resizeterm(size.rows, size.columns);
  invalidate();
  clearok(curscr, TRUE);
}

bool curses_display::too_small() const {
  return live_ && (LINES < text_console::rows || COLS < text_console::columns);
}

void curses_display::show_too_small() {
  // Every cell is drawn again once the terminal is large enough.
  invalidate();
  const std::string text = "The terminal is " + std::to_string(COLS) + "x" + std::to_string(LINES) +
                           "; this needs at least " + std::to_string(text_console::columns) + "x" +
                           std::to_string(text_console::rows) + ". Make it larger to go on.";
  attrset(A_NORMAL);
  werase(stdscr);
  const int width = std::max(COLS, 1);
  for (std::size_t at = 0, y = 0; at < text.size() && static_cast<int>(y) < LINES;
       at += static_cast<std::size_t>(width), ++y) {
    mvwaddnstr(stdscr, static_cast<int>(y), 0, text.c_str() + at, width);
  }
  wmove(stdscr, 0, 0);
  wrefresh(stdscr);
}

void curses_display::wait_for_size() {
  // A resize or a continue interrupts the wait at once; the timeout only guards a missed one.
  if (!signals::resize_pending() && !resume_) ::poll(nullptr, 0, 500);
  if (signals::take_continued()) resume_ = true;
  if (last_ != nullptr) show(*last_);
}

void curses_display::redraw_if_resized() {
  if (signals::take_continued()) resume_ = true;
  if ((signals::resize_pending() || resume_) && last_ != nullptr) show(*last_);
}

// ---- keys ----

int terminal_keys::getch() {
  if (pending_scan_ >= 0) {
    const int scan = pending_scan_;
    pending_scan_ = -1;
    return scan;
  }
  if (!live_) return key_esc;
  // While the terminal is too small for the form, no key is given: the keys typed meanwhile
  // wait and count once it is large enough again. A key read just as it shrank waits too.
  const auto hold_while_too_small = [this] {
    while (display_ != nullptr && display_->too_small()) display_->wait_for_size();
  };
  hold_while_too_small();
  const key_event k = keyboard_.read_key();
  hold_while_too_small();
  if (k.code < 0) return key_esc;  // the terminal is gone
  if (k.code == key_extended) {
    pending_scan_ = k.scan;
    return key_extended;
  }
  return k.code;
}

// ---- session ----

curses_session::curses_session(int in_fd, int out_fd)
    : in_fd_(in_fd), out_fd_(out_fd), keys_(in_fd, decoder_) {
  keys_.live_ = false;  // until the terminal is set up
  if (current_session != nullptr || !isatty(in_fd) || !isatty(out_fd)) return;
  if (tcgetattr(in_fd, &user_mode) != 0) return;

  // Code page 437 glyphs go out in the user's character set.
  platform::use_host_locale();

  const int in_copy = dup(in_fd);
  const int out_copy = dup(out_fd);
  if (in_copy >= 0) in_ = fdopen(in_copy, "r");
  if (out_copy >= 0) out_ = fdopen(out_copy, "w");
  if (in_ == nullptr || out_ == nullptr) {
    if (in_ != nullptr)
      std::fclose(in_);
    else if (in_copy >= 0)
      close(in_copy);
    if (out_ != nullptr)
      std::fclose(out_);
    else if (out_copy >= 0)
      close(out_copy);
    in_ = out_ = nullptr;
    return;
  }
  // The handlers stand before ncurses starts: finding SIGTSTP handled, ncurses leaves it alone
  // for good. Otherwise it ignores SIGTSTP during every screen update, and a stop sent then
  // (kill -TSTP) is lost.
  signals::terminal_owner early;
  early.fd = in_fd;
  early.out_fd = out_fd;
  early.user = user_mode;
  early.own = user_mode;
  signals::hold(early);
  screen_ = newterm(nullptr, out_, in_);
  if (screen_ == nullptr) {
    signals::release();
    std::fclose(in_);
    std::fclose(out_);
    in_ = out_ = nullptr;
    return;
  }
  set_term(screen_);
  raw();  // Ctrl-C, Ctrl-S, Ctrl-Z and the rest arrive as keys
  noecho();
  nonl();
  meta(stdscr, TRUE);  // all eight bits of each byte, for UTF-8 input
  keypad(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  curs_set(1);
  display_.out_fd_ = out_fd;
  display_.setup_colours();
  display_.setup_glyphs();
  display_.live_ = true;
  keys_.live_ = true;
  keys_.display_ = &display_;

  // The terminal's own key strings, read from the entry ncurses has just loaded.
  load_terminfo_keys(decoder_);
  keys_.keyboard().set_interrupt_hook([this] { display_.redraw_if_resized(); });
  // A typed character the record cannot hold is refused with the terminal's bell.
  keys_.keyboard().set_refuse_hook([] { beep(); });

  // op as well: the terminal may rest in colours that are not its own (rest_in).
  std::string text = terminfo_string("sgr0") + terminfo_string("op") + terminfo_string("cnorm");
  const std::string rmcup = terminfo_string("rmcup");
  text += rmcup.empty() ? std::string("\r\n") : rmcup;
  // For the signal handlers, which may only write bytes: what ends curses mode.
  signals::terminal_owner owner;
  owner.fd = in_fd;
  owner.out_fd = out_fd;
  owner.user = user_mode;
  tcgetattr(in_fd, &owner.own);  // raw keys, as set above
  owner.leaving = text;
  // A save past the file size limit fails with its reason instead of ending the editor.
  owner.file_limit_fails_writes = true;
  owner.notes_resizes = true;
  signals::hold(owner);
  signals::set_own_mode_wanted(true);

  current_session = this;
  static const bool registered = std::atexit(end_at_exit) == 0;
  (void)registered;
}

curses_session::~curses_session() { end(); }

int curses_session::height() const { return active() ? size_of_terminal(out_fd_).rows : 0; }

int curses_session::width() const { return active() ? size_of_terminal(out_fd_).columns : 0; }

terminal_size size_of_terminal(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
    return {size.ws_row, size.ws_col};
  const auto from_env = [](const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n > 0 && n <= 10000 ? static_cast<int>(n) : 0;
  };
  const int rows = from_env("LINES"), columns = from_env("COLUMNS");
  if (rows > 0 && columns > 0) return {rows, columns};
  return {};
}

std::string terminal_refusal(int in_fd, int out_fd) {
  const char* term = std::getenv("TERM");
  if (!isatty(in_fd) || !isatty(out_fd) || term == nullptr || *term == '\0')
    return "needs a terminal (standard input and output) that $TERM describes";
  int error = 0;
  TERMINAL* probe = nullptr;
  {
    // Reads the entry only; nothing is sent to the terminal.
    TERMINAL* before = cur_term;
    if (setupterm(nullptr, out_fd, &error) != OK)
      return "needs a terminal (standard input and output) that $TERM describes";
    probe = cur_term;
    const char* cup = tigetstr(const_cast<char*>("cup"));
    const bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    set_curterm(before);
    del_curterm(probe);
    if (!addressable)
      return std::string("the terminal $TERM names (") + term +
             ") cannot place the cursor, which the form needs";
  }
  const terminal_size size = size_of_terminal(out_fd);
  if (size.rows < text_console::rows || size.columns < text_console::columns)
    return "the terminal is " + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
           "; the form needs at least " + std::to_string(text_console::columns) + "x" +
           std::to_string(text_console::rows);
  return {};
}

void curses_session::end() {
  if (screen_ == nullptr) return;
  display_.live_ = false;
  keys_.live_ = false;

  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fclose(in_);
  std::fclose(out_);
  in_ = out_ = nullptr;
  signals::set_mode_in_foreground(in_fd_, user_mode);
  // Only now: a signal that comes while curses mode ends still gives the terminal back.
  signals::release();
  current_session = nullptr;
}

}  // namespace platform::posix
