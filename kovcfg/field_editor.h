// The field line editor: paints one field of the form and lets the user change it in place,
// in overwrite mode, with the key processor black_hole and its word wrap.
#pragma once

#include "platform/console.h"

class field_editor {
 public:
  explicit field_editor(platform::text_console& console) : con(console) {}

  void clear_eline(int q);
  void recall_entry();
  void edit_entry();
  void black_hole();
  void back_cursor();

  platform::text_console& con;

  // Shared with the form: the form sets the geometry, colours and eline; the editor leaves
  // changed, key and key_type for it.
  char eline[300] = {};
  int pos_x = 1, pos_y = 1, line_length = 1, entry_length = 1;
  int fground = 7, bground = 0;
  int changed = 0, key = 0, key_type = 0;

  // Edit state: the cursor stands at pos_x + column, pos_y + line; e_pos is the index in eline
  // of the character under it; last_line is the number of lines the field has.
  int column = 0, line = 0, e_pos = 0, last_line = 1;

 private:
  // line_length at least 1 and entry_length 1 to 299; with any other geometry recall_entry
  // and edit_entry only reset the edit state and return.
  bool geometry_ok() const;
  void compute_last_line();
  void word_wrap();

  bool painting_ = false;  // recall_entry lays stored text out as stored, without word wrap
};
