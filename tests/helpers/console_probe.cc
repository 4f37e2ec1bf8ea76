// Draws a known screen through the terminal console, then logs every getch code it reads as
// "[n]=code;" in a scrolling window, until it reads 'q' (ends the session, status 0) or 'e'
// (calls exit(4) with the session still running). Run by the console end-to-end tests.
//
// Screen (1-based, column first):
//   row 1        title " KOV PROBE " white (15) on blue (1), whole row
//   rows 3-6     window 5..40: yellow (14) on red (4), "Yellow on red" at its top-left
//   row 8        'A'+i at column 1+2i in foreground i (0-15) on black
//   row 9        'a'+j at column 1+2j in white on background j (0-7)
//   row 10       'B' at column 1 blinking green (128+2) on black
//   row 12       byte b at column b, for b = 1..31 except 10 and 13 (they move the cursor)
//   row 13       bytes 0x7F..0xCE at columns 1..80
//   row 14       bytes 0xCF..0xFF at columns 1..49
//   rows 16-24   the key log, light grey on black
//   cursor       column 61, row 3 while waiting for a key
//
// With `--rest N` the terminal rests in attribute N's colours between shows; with
// `--rest-later N` only from once the screen has been shown. After the session ends on 'q' it
// writes "after the session" to the terminal as it was given back.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/posix/curses_console.h"

namespace {

void draw(platform::text_console& con) {
  con.textcolor(7);
  con.textbackground(0);
  con.clrscr();

  con.window(1, 1, 80, 1);
  con.textcolor(15);
  con.textbackground(1);
  con.clrscr();
  con.cprintf(" KOV PROBE ");

  con.window(5, 3, 40, 6);
  con.textcolor(14);
  con.textbackground(4);
  con.clrscr();
  con.cprintf("%s", "Yellow on red");

  con.window(1, 1, 80, 25);
  con.textbackground(0);
  for (int i = 0; i < 16; ++i) {
    con.gotoxy(1 + 2 * i, 8);
    con.textcolor(i);
    con.cprintf("%c", 'A' + i);
  }
  con.textcolor(15);
  for (int j = 0; j < 8; ++j) {
    con.gotoxy(1 + 2 * j, 9);
    con.textbackground(j);
    con.cprintf("%c", 'a' + j);
  }
  con.textbackground(0);
  con.textcolor(128 + 2);
  con.gotoxy(1, 10);
  con.cprintf("B");

  con.textcolor(7);
  for (int b = 1; b < 32; ++b) {
    if (b == '\n' || b == '\r') continue;
    con.gotoxy(b, 12);
    con.cprintf("%c", b);
  }
  for (int b = 0x7F; b <= 0xFF; ++b) {
    const int i = b - 0x7F;
    con.gotoxy(1 + i % 80, 13 + i / 80);
    con.cprintf("%c", b);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::text_console con;
  platform::posix::curses_session session;
  if (!session.active()) {
    std::fprintf(stderr, "console_probe: not a terminal\n");
    return 2;
  }
  if (!session.big_enough()) {
    const int w = session.width(), h = session.height();
    session.end();
    std::printf("console_probe: terminal too small: %dx%d\n", w, h);
    return 3;
  }
  session.attach(con);
  int rest = -1, rest_later = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rest") == 0) rest = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rest-later") == 0) rest_later = std::atoi(argv[i + 1]);
  }
  if (rest >= 0) session.screen_display().rest_in(static_cast<unsigned char>(rest));
  draw(con);
  if (rest_later >= 0) {
    con.refresh();
    session.screen_display().rest_in(static_cast<unsigned char>(rest_later));
  }

  int n = 0;
  int log_row = 1;
  for (;;) {
    con.window(1, 1, 80, 25);
    con.gotoxy(61, 3);
    const int code = con.getch();
    ++n;
    con.window(1, 16, 80, 24);
    con.textcolor(7);
    con.textbackground(0);
    con.gotoxy(1, log_row);
    con.cprintf("[%d]=%d;\r\n", n, code);
    log_row = con.wherey();
    if (code == 'q') break;
    if (code == 'e') std::exit(4);  // leaves without ending the session itself
  }
  con.refresh();
  session.end();
  std::printf("after the session\n");
  return 0;
}
