#include "kovcfg/kovcfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/normalized.h"
#include "platform/keys.h"
#include "platform/path.h"

namespace {

enum class field_kind { number, directory, pattern, command };

struct form_field {
  int label_x, label_y;
  const char* label;
  int x, y;    // the value's first cell
  int length;  // line_length and entry_length: every field is one row
  field_kind kind;
  const record_field* field;  // the member of the record the field edits
};

// The nine fields in the order the runner uses them; index 0 is unused so `select` indexes it.
// Built at start-up: under the sanitizers the compiler cannot compare the members' accessors in
// constant expressions.
const form_field field_table[] = {
    {0, 0, "", 0, 0, 1, field_kind::number, nullptr},
    {7, 2, "Detect Delay (seconds)", 45, 2, 3, field_kind::number,
     &record_field_of<&config_record::detect_delay>()},
    {7, 3, "Enable Delay (seconds)", 45, 3, 4, field_kind::number,
     &record_field_of<&config_record::enable_delay>()},
    {7, 4, "TARGET Directory", 7, 5, 60, field_kind::directory,
     &record_field_of<&config_record::target_dir>()},
    {7, 6, "TARGET File", 7, 7, 60, field_kind::pattern,
     &record_field_of<&config_record::target>()},
    {7, 8, "DOS Command Line 1", 7, 9, 60, field_kind::command,
     &record_field_of<&config_record::dos1>()},
    {7, 10, "DOS Command Line 2", 7, 11, 60, field_kind::command,
     &record_field_of<&config_record::dos2>()},
    {7, 12, "Enable Commandline", 7, 13, 60, field_kind::command,
     &record_field_of<&config_record::enable>()},
    {7, 14, "DOS Command Line 3", 7, 15, 60, field_kind::command,
     &record_field_of<&config_record::dos3>()},
    {7, 16, "DOS Command Line 4", 7, 17, 60, field_kind::command,
     &record_field_of<&config_record::dos4>()},
};
constexpr int field_count = 9;
static_assert(std::size(field_table) == field_count + 1);

// Colours of the form.
constexpr int yellow = 14, blue = 1, brown = 6, white = 15, black = 0, light_grey = 7;
static_assert(kovcfg_program::field_attribute == (yellow | brown << 4));

// The inner window, in screen coordinates, and where the variables block stands inside it.
constexpr int inner_left = 5, inner_top = 2, inner_right = 75, inner_bottom = 24;
constexpr int var_x = 24, var_y = 20;

using platform::key_esc;
using platform::key_leave;
using platform::scan_f1;
using platform::scan_f2;
using platform::scan_pgup;

std::size_t text_length(std::span<const char> text) { return strnlen(text.data(), text.size()); }

// Copies the text `from` into the field, cut to the field's width, and zero-fills the rest so
// no leftover of an earlier value is saved behind the terminator.
void copy_text(std::span<char> to, const char* from, std::size_t from_size) {
  std::size_t n = strnlen(from, from_size);
  if (n > to.size() - 1) n = to.size() - 1;
  std::memcpy(to.data(), from, n);
  std::memset(to.data() + n, 0, to.size() - n);
}

}  // namespace

kovcfg_program::kovcfg_program(platform::text_console& console, kovcfg_hooks hooks,
                               std::string config_path)
    : con(console),
      editor(console),
      hooks_(std::move(hooks)),
      config_path_(std::move(config_path)) {}

bool kovcfg_program::load() {
  load_result loaded = load_config({config_path_.c_str(), hooks_.load, false});
  if (!loaded.loaded) {
    load_error = loaded.error;
    return false;
  }
  config = loaded.record;
  place = std::move(loaded.place);
  load_warning = loaded.info.cut;
  config1 = config;
  return true;
}

int kovcfg_program::run() {
  if (!load()) {
    hooks_.print_error("kovcfg: cannot read or create " + load_error + "\n");
    return 1;
  }
  const int status = run_form();
  // The form's message went with the screen; this one stays in the terminal.
  if (!save_error.empty()) hooks_.print_error("kovcfg: NEW DATA NOT SAVED: " + save_error + "\n");
  return status;
}

int kovcfg_program::run_form() {
  field_edit last;
  do {
    last = edit_config();
  } while (last.key_type == scan_f2);

  int status = 0;
  if (last.key_type == key_esc) {
    show_exit_message(23, "NEW DATA NOT SAVED... EXITING", 1);
  } else if (save_error.empty()) {
    show_exit_message(27, "NEW DATA SAVED... EXITING", 1);
  } else {
    // A reason takes longer to read than the usual farewell.
    show_exit_message(0, "NEW DATA NOT SAVED: " + save_error, 3);
    status = 1;
  }

  screen(1, 1, platform::text_console::columns, platform::text_console::rows, light_grey, black);
  con.refresh();
  return status;
}

void kovcfg_program::show_exit_message(int x, const std::string& text, unsigned short seconds) {
  // In the colours last used, in the window still current: the inner one.
  con.clrscr();
  const int width = right - left + 1;
  std::string shown = text.substr(0, static_cast<std::size_t>(width));
  if (x == 0) x = (width - static_cast<int>(shown.size())) / 2 + 1;
  con.gotoxy(x, 12);
  con.put_text(shown);
  con.refresh();
  hooks_.load.sleep(seconds);
}

void kovcfg_program::screen(int l, int t, int r, int b, int fg, int bg) {
  left = l;
  top = t;
  right = r;
  bottom = b;
  fground = fg;
  bground = bg;
  screen();
}

void kovcfg_program::screen() {
  con.window(left, top, right, bottom);
  con.textcolor(fground);
  con.textbackground(bground);
  con.clrscr();
}

field_edit kovcfg_program::edit_config() {
  last_select = field_count;

  screen(1, 1, platform::text_console::columns, platform::text_console::rows, yellow, blue);
  con.gotoxy(5, 1);
  con.put_text("Version 1.0");
  con.gotoxy(36, 1);
  con.put_text("KORVALENTH");
  con.gotoxy(59, 1);
  con.put_text("By Orvendel");
  con.gotoxy(24, 25);
  con.put_text(" ESC to ABORT  F1 to SAVE and EXIT");
  if (!load_warning.empty()) show_status(load_warning);

  screen(inner_left, inner_top, inner_right, inner_bottom, white, black);

  recall_config();
  update_var();

  select = 1;
  for (;;) {
    const field_layout layout = layout_of(select);
    clear_eline(eline, layout.entry_length);
    load_eline(select);
    editor.recall_entry(layout, eline);
    painted_ = eline;
    const field_edit edit = editor.edit_field(layout, eline);
    store_field(select, edit);

    // Only a leave key gives `key` 255: a typed ';', '<' or 'I' filling a field is not F1, F2
    // or PgUp.
    if (edit.key_type == key_esc) return edit;
    if (edit.key == key_leave && edit.key_type == scan_f1) {
      if (!take_save_lock()) continue;
      save();
      return edit;
    }
    if (edit.key == key_leave && edit.key_type == scan_f2) return edit;
    if (edit.key == key_leave && edit.key_type == scan_pgup)
      select = select == 1 ? last_select : select - 1;
    else
      select = select == last_select ? 1 : select + 1;
  }
}

void kovcfg_program::recall_config() {
  for (int n = 1; n <= field_count; ++n) {
    con.gotoxy(field_table[n].label_x, field_table[n].label_y);
    con.put_text(field_table[n].label);
  }
  con.gotoxy(20, 19);
  con.put_text("Available Commandline Variables");

  // Every new form starts the texts from the record as loaded; the delays stay as edited.
  const std::int16_t detect_delay = config1.detect_delay, enable_delay = config1.enable_delay;
  config1 = normalized(config);
  config1.detect_delay = detect_delay;
  config1.enable_delay = enable_delay;

  fground = yellow;
  bground = brown;
  for (int n = 1; n <= field_count; ++n) {
    const field_layout layout = layout_of(n);
    clear_eline(eline, layout.entry_length);
    load_eline(n);
    editor.recall_entry(layout, eline);
  }
}

field_layout kovcfg_program::layout_of(int n) const {
  const form_field& f = field_table[n];
  return {f.x, f.y, f.length, f.length, fground, bground};
}

void kovcfg_program::load_eline(int n) {
  if (field_table[n].kind == field_kind::number) {
    std::snprintf(eline, sizeof eline, "%d", config1.*field_table[n].field->number);
    return;
  }
  auto text = field_table[n].field->text_of(config1);
  // A stored text is at most 127 characters, so it always fits the 300-byte buffer.
  std::size_t length = text_length(text);
  std::memcpy(eline, text.data(), length);
  eline[length] = '\0';
}

void kovcfg_program::store_field(int n, const field_edit& edit) {
  // The editor never writes at entry_length; a number's text is cut there as its capacity.
  eline[field_table[n].length] = '\0';
  // Only an edit that altered the text painted in the field replaces the stored value: a value
  // the field cannot show or hold whole (a 5-digit delay, a long or blank-holding text written
  // elsewhere) is kept exactly as loaded by anything that only moves through it.
  const bool altered = edit.changed && painted_ != eline;
  const field_kind kind = field_table[n].kind;
  if (kind == field_kind::number) {
    if (altered)
      config1.*field_table[n].field->number = static_cast<std::int16_t>(std::atoi(eline));
    return;
  }

  auto text = field_table[n].field->text(config1);
  if (kind == field_kind::command) {
    if (altered) copy_text(text, eline, sizeof eline);
    // A command beginning with a blank or line feed is no command, however it came to be stored.
    if (text[0] == ' ' || text[0] == '\n') std::memset(text.data(), 0, text.size());
    return;
  }

  if (!edit.changed) return;
  if (altered) {
    strip_eline(eline);
    copy_text(text, eline, sizeof eline);
    if (kind == field_kind::directory) {
      // The runner adds the one separator between directory and name itself.
      const std::size_t length = text_length(text);
      if (length > 0 && std::strchr(platform::directory_separators, text[length - 1]) != nullptr)
        text[length - 1] = '\0';
    }
  }
  update_var();
}

void strip_eline(eline_text eline) {
  for (char& c : eline) {
    if (c == ' ' || c == '\n' || c == '\0') {
      c = '\0';
      return;
    }
  }
  eline.back() = '\0';
}

void kovcfg_program::update_var() {
  con.textcolor(yellow);
  con.textbackground(black);

  const int width = right - left + 1;
  const int height = bottom - top + 1;
  // The block owns the rows from its first line to the window's last. Clearing them first
  // leaves nothing of a longer earlier value. The window is widened by one column meanwhile so
  // that writing its last cell does not scroll the form.
  con.window(left, top, right + 1, bottom);
  const std::string blank(static_cast<std::size_t>(width), ' ');
  for (int y = var_y; y <= height; ++y) {
    con.gotoxy(1, y);
    con.put_text(blank);
  }

  const char* lines[3] = {" %c1 = %s       ", " %c2 = %s       ", " %c3 = %s%c%s       "};
  for (int i = 0; i < 3; ++i) {
    char text[320];
    if (i == 0)
      std::snprintf(text, sizeof text, lines[i], 37, config1.target_dir);
    else if (i == 1)
      std::snprintf(text, sizeof text, lines[i], 37, config1.target);
    else
      std::snprintf(text, sizeof text, lines[i], 37, config1.target_dir, platform::path_separator,
                    config1.target);

    // Like cprintf: past the right edge a line goes on at the start of the next row, where the
    // following line, written later, covers it from its own column on. Nothing is drawn below
    // the window's last row.
    // A line feed or return in a value written elsewhere would move the cursor: it shows as a
    // blank.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::string_view rest = text;
    int x = var_x;
    for (int y = var_y + i; !rest.empty() && y <= height; ++y) {
      auto n = static_cast<std::size_t>(width - x + 1);
      if (n > rest.size()) n = rest.size();
      con.gotoxy(x, y);
      con.put_text(rest.substr(0, n));
      rest.remove_prefix(n);
      x = 1;
    }
  }
  con.window(left, top, right, bottom);
}

bool kovcfg_program::take_save_lock() {
  if (lock_config(place, form_lock_wait_ms) != ETIMEDOUT) return true;
  show_status(place.path + ": another program holds its save lock; F1 tries again, ESC leaves");
  return false;
}

void kovcfg_program::show_status(const std::string& text) {
  con.window(1, 1, platform::text_console::columns, platform::text_console::rows);
  con.textcolor(yellow);
  con.textbackground(blue);
  // The last cell stays untouched: writing it would scroll the screen.
  const auto width = static_cast<std::size_t>(platform::text_console::columns - 1);
  std::string line = text.substr(0, width);
  line.resize(width, ' ');
  con.gotoxy(1, platform::text_console::rows);
  con.put_text(line);
  con.window(left, top, right, bottom);
  con.textcolor(fground);
  con.textbackground(bground);
  con.refresh();
}

void kovcfg_program::save() {
  save_error.clear();
  save_config(config1, place, &save_error);
}
