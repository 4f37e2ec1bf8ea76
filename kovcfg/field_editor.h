// The field line editor: paints one field of the form and lets the user change it in place,
// in overwrite mode, with the key processor black_hole and its word wrap.
#pragma once

#include <span>

#include "platform/console.h"

// The edit buffer every value of the form passes through.
inline constexpr int eline_size = 300;
using eline_text = std::span<char, eline_size>;

// Sets eline[0] .. eline[q - 2] to blanks and eline[q - 1] to NUL: q - 1 blanks in q bytes.
// q outside 1 .. 300 leaves eline alone.
void clear_eline(eline_text eline, int q);

// Where a field stands and how its value is shown: the cursor of its first cell at pos_x, pos_y
// of the current window; line_length cells per row, entry_length characters in all.
struct field_layout {
  int pos_x = 1, pos_y = 1, line_length = 1, entry_length = 1;
  int fground = 7, bground = 0;
};

// How one edit ended.
struct field_edit {
  // 255 when the field was left by ESC, F1 to F4, Home, PgUp, End, PgDn, Down on the last row
  // or a typed 255; otherwise the last key's character (13 after Enter, or the character that
  // filled the field).
  int key = 0;
  // The key that ended the field: an ordinary key's code, an extended key's scan code.
  int key_type = 0;
  // A key other than Enter was read while the edit stood at the field's first position: the
  // field's text replaces the stored value.
  bool changed = false;
};

// Where the edit stands: the cursor at pos_x + column, pos_y + line; e_pos is the index in eline
// of the character under it; last_line is the number of lines the field has. key and key_type
// are the key being processed.
struct edit_state {
  int column = 0, line = 0, e_pos = 0, last_line = 1;
  int key = 0, key_type = 0;
  bool changed = false;
};

class field_editor {
 public:
  explicit field_editor(platform::text_console& console) : con_(console) {}

  // Paints the text in `eline` into the field, processing each character as if it were typed,
  // but reading no key. Cuts eline at entry_length.
  void recall_entry(const field_layout& layout, eline_text eline);
  // Edits `eline` in the field from its first position until the user leaves the field.
  field_edit edit_field(const field_layout& layout, eline_text eline);

  // The edit as the last call left it, or as it stands while that call reads a key.
  edit_state state() const { return {column, line, e_pos, last_line, key, key_type, changed}; }
  // The field of the last call, as the editor holds it.
  const field_layout& layout() const { return layout_; }

 private:
  // line_length at least 1 and entry_length 1 to 299; with any other geometry recall_entry
  // and edit_field only reset the edit state and return.
  bool geometry_ok() const;
  void begin(const field_layout& layout, eline_text eline) {
    layout_ = layout;
    eline_ = eline.data();
  }
  void compute_last_line();
  void black_hole();
  void back_cursor();
  void word_wrap();

  platform::text_console& con_;
  // The field and the buffer of the call under way.
  field_layout layout_;
  char* eline_ = nullptr;
  int column = 0, line = 0, e_pos = 0, last_line = 1;
  int key = 0, key_type = 0;
  bool changed = false;
  bool painting_ = false;  // recall_entry lays stored text out as stored, without word wrap
};
