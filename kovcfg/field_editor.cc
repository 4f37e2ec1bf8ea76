// The field line editor: paints a field from eline, edits it in overwrite mode and carries a
// word that reaches the end of a row over to the next row.
//
// Where carrying or painting a character would put it outside the field, the editor holds back:
// - A word is carried only when a blank stands before it in its own row: a word that fills the
//   whole row (and so also one that began on an earlier row, or that has nothing but
//   non-blanks before it back to eline[0]) stays where it is, and the edit goes on at the start
//   of the next row, as after a blank. The search for the blank never leaves the row.
// - A word longer than the room in a shorter last row is not carried either (same as above), so
//   no typed character is lost and none lands at or beyond entry_length.
// - Painting lays each stored character at its own place: a row whose last column holds a
//   non-blank is not wrapped while painting, so the text on the screen is the text in eline and
//   painting never moves characters that are not painted yet. Typing still wraps.
// - Painting stops once the edit position reaches entry_length (a stored Enter or a carried word
//   can put it ahead of the character being read), and black_hole itself never stores a
//   character outside eline[0] .. eline[entry_length - 1].
#include "kovcfg/field_editor.h"

#include "platform/keys.h"

namespace {

using namespace platform;

// A stored byte taken as a key reads as a signed 8-bit value, so a stored 255 is -1 (a
// character), never the leave value 255.
int stored_key(char c) { return static_cast<signed char>(c); }

}  // namespace

bool field_editor::geometry_ok() const {
  return layout_.line_length >= 1 && layout_.entry_length >= 1 && layout_.entry_length < eline_size;
}

void field_editor::compute_last_line() {
  last_line = layout_.entry_length / layout_.line_length;
  if (last_line * layout_.line_length != layout_.entry_length) last_line += 1;
}

void clear_eline(eline_text eline, int q) {
  if (q < 1 || q > eline_size) return;
  for (int i = 0; i < q; ++i) eline[i] = ' ';
  eline[q - 1] = '\0';
}

void field_editor::recall_entry(const field_layout& layout, eline_text eline) {
  begin(layout, eline);
  key_type = 0;
  column = line = e_pos = 0;
  con_.textcolor(layout_.fground);
  con_.textbackground(layout_.bground);
  if (!geometry_ok()) return;
  compute_last_line();
  // The field stays as given for the whole call: read once, not after every character.
  const int entry_length = layout.entry_length, pos_x = layout.pos_x, pos_y = layout.pos_y;
  eline[entry_length] = '\0';
  painting_ = true;
  for (int recall_counter = 0; line < last_line && recall_counter < entry_length &&
                               eline[recall_counter] != '\0' && e_pos < entry_length;) {
    con_.gotoxy(pos_x + column, pos_y + line);
    key = stored_key(eline[recall_counter]);
    recall_counter += 1;
    black_hole();
  }
  painting_ = false;
}

field_edit field_editor::edit_field(const field_layout& layout, eline_text eline) {
  begin(layout, eline);
  column = line = e_pos = 0;
  key_type = 0;
  key = ' ';
  changed = false;
  if (!geometry_ok()) return {key, key_type, changed};
  compute_last_line();
  while (e_pos < layout_.entry_length && line < last_line && key != key_leave) {
    con_.gotoxy(layout_.pos_x + column, layout_.pos_y + line);
    key = con_.getch();
    if (e_pos == 0 && key != key_enter) changed = true;
    black_hole();
  }
  return {key, key_type, changed};
}

void field_editor::black_hole() {
  key_type = key;
  if (key == key_extended) {
    key_type = con_.getch();
    switch (key_type) {
      // clang-format off
      case scan_f1: case scan_f2: case scan_f3: case scan_f4:
      case scan_home: case scan_pgup: case scan_end: case scan_pgdn:
        key = key_leave;
        break;
        // clang-format on
      case scan_up:
        if (line > 0) {
          line -= 1;
          e_pos -= layout_.line_length;
        }
        break;
      case scan_down:
        line += 1;
        e_pos += layout_.line_length;
        if (line == last_line) key = key_leave;
        break;
      case scan_left:
        back_cursor();
        break;
      case scan_right:  // the stored character goes on as if typed again
        key = key_type =
            (e_pos >= 0 && e_pos < layout_.entry_length) ? stored_key(eline_[e_pos]) : 0;
        break;
      default:
        break;
    }
  }
  if (key == key_extended || key == key_leave) return;

  switch (key_type) {
    case key_backspace:
      back_cursor();
      break;
    case key_enter:
      line += 1;
      e_pos += layout_.line_length - column;
      column = 0;
      break;
    case key_esc:
      key = key_leave;
      break;
    default:
      if (e_pos < 0 || e_pos >= layout_.entry_length) return;
      con_.cprintf("%c", key);
      eline_[e_pos] = static_cast<char>(key);
      e_pos += 1;
      column += 1;
      break;
  }

  if (column >= layout_.line_length && line + 1 < last_line && key < key_leave) word_wrap();
}

void field_editor::word_wrap() {
  // e_pos is the first position of the next row; e_pos - 1 holds the character just written.
  const int row_start = e_pos - layout_.line_length;
  int l_count = 0;
  if (!painting_ && eline_[e_pos - 1] != ' ') {
    int scan_e_pos = e_pos - 1;
    while (scan_e_pos >= row_start && eline_[scan_e_pos] != ' ') {
      scan_e_pos -= 1;
      l_count += 1;
    }
    const int room = layout_.entry_length - e_pos;
    if (scan_e_pos < row_start || l_count > room) l_count = 0;  // nothing to carry
  }

  int scan_e_pos = e_pos - l_count;
  int old_column = column - l_count;
  int new_column = 0;
  int new_e_pos = e_pos;
  for (int i = 0; i < l_count; ++i) {
    const char c = eline_[scan_e_pos];
    eline_[scan_e_pos] = ' ';
    con_.gotoxy(layout_.pos_x + old_column, layout_.pos_y + line);
    con_.cprintf(" ");
    con_.gotoxy(layout_.pos_x + new_column, layout_.pos_y + line + 1);
    con_.cprintf("%c", c);
    eline_[new_e_pos] = c;
    scan_e_pos += 1;
    old_column += 1;
    new_column += 1;
    new_e_pos += 1;
  }
  e_pos = new_e_pos;
  column = new_column;
  line += 1;
}

void field_editor::back_cursor() {
  if (column == 0 && line == 0) {
    column = line = e_pos = 0;
    return;
  }
  if (column == 0) {
    column = layout_.line_length;
    line -= 1;
  }
  e_pos -= 1;
  column -= 1;
  con_.gotoxy(layout_.pos_x + column, layout_.pos_y + line);
  if (e_pos < 0 || e_pos >= layout_.entry_length) return;  // only reachable from a broken position
  if (key == key_backspace) {
    con_.cprintf(" ");
    eline_[e_pos] = ' ';
  } else {
    con_.cprintf("%c", eline_[e_pos]);
  }
}
