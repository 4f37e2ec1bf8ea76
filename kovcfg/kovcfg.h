// The configuration editor: loads kov.cfg, shows its nine settings on one form, lets the user
// edit them field by field and writes the record back on F1.
#pragma once

#include <functional>
#include <string>

#include "config/config_io.h"
#include "kovcfg/field_editor.h"
#include "platform/console.h"

// What the program needs besides the console: the load sequence's output and sleep, and where
// its fatal messages go (the standard error, once the screen has been given back).
struct kovcfg_hooks {
  load_hooks load;
  std::function<void(const std::string&)> print_error;
};

// Cuts `eline` at its first space or line feed; one with neither and no NUL at its last byte.
void strip_eline(eline_text eline);

class kovcfg_program {
 public:
  // `hooks.load.print` writes to the terminal before the form is up (the creation message);
  // `hooks.load.sleep` waits whole seconds.
  kovcfg_program(platform::text_console& console, kovcfg_hooks hooks,
                 std::string config_path = config_file_name);

  // The whole program after the terminal is set up: load(), then run_form(). A load failure
  // or a failed save is reported through `print_error`; the exit status, 0 or 1.
  int run();
  // Loads the record into `config` and `config1`, creating the zero-filled file when there is
  // none. False when the file could be neither read nor created; `load_error` says why.
  bool load();
  // Runs the form until ESC or F1, shows the exit message and resets the screen. The exit
  // status: 0, or 1 when the save on F1 failed (`save_error` then says why).
  int run_form();
  // Draws the whole form and runs the field loop until a field ends with ESC, F1 or F2; on F1
  // the record has been saved (or `save_error` set) before it returns. The edit that ended it.
  field_edit edit_config();

  // Every field's value is shown and typed in yellow on brown.
  static constexpr unsigned char field_attribute = 14 | 6 << 4;
  // How long F1 waits for the save lock before the form says who holds it: short, as the form
  // cannot take keys meanwhile.
  static constexpr int form_lock_wait_ms = 2000;

 private:
  // Tests read and arrange the form's state through this one helper.
  friend struct kovcfg_probe;

  // Labels, the variables title, the value colours, text fields reset from `config`, and
  // every value painted.
  void recall_config();
  // The three variable lines from `config1`.
  void update_var();
  // Applies left/top/right/bottom, fground and bground, and clears that window.
  void screen();
  // Sets the rectangle and colours, then screen().
  void screen(int l, int t, int r, int b, int fg, int bg);

  // Field n's geometry in the value colours.
  field_layout layout_of(int n) const;
  // Fills `eline` with field n's value in the working copy, a number as decimal text.
  void load_eline(int n);
  // Field n's edited text into `config1`, as `edit` ended it.
  void store_field(int n, const field_edit& edit);
  void save();
  // Before the save on F1: the save lock, waited for form_lock_wait_ms at most. False when
  // another program holds it: said on the status line, and the form goes on (F1 again or ESC).
  bool take_save_lock();
  // `text` on the form's status line (the screen's last row), in place of the keys' hint.
  void show_status(const std::string& text);
  // On row 12 of the inner window at column x (0: centred), then a wait.
  void show_exit_message(int x, const std::string& text, unsigned short seconds);

  platform::text_console& con;
  // Paints and edits one field at a time.
  field_editor editor;

  config_record config{};   // as loaded; the text fields of every new form start from it
  config_record config1{};  // the working copy: edited, painted and saved
  int select = 1;           // the field being edited, 1-9 in the form's order
  int last_select = 9;
  int left = 1, top = 1, right = 80, bottom = 25;  // the current text window
  int fground = 7, bground = 0;                    // the colours of screen() and of values
  char eline[eline_size] = {};                     // the value being painted or edited

  // Where kov.cfg was loaded from: the save replaces that file and no other.
  config_place place;
  std::string load_error;  // why load() failed
  // Said on the form's status line while the form is up: kov.cfg cut short inside a field.
  std::string load_warning;
  std::string save_error;  // why the save on F1 failed; empty after a good save

  std::string painted_;  // the current field's text as painted, before the edit
  kovcfg_hooks hooks_;
  std::string config_path_;
};
