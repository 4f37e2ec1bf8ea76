// The field line editor for any geometry inside its limits and any key stream, on the screen
// model. After every key: e_pos = line * line_length + column; nothing at or beyond entry_length
// changes (eline[entry_length] stays the terminator); the geometry the editor holds stays as given;
// changed follows the first-key rule; no cell outside the window, nor (for a field that lies
// inside the window) outside the field's own cells, is ever drawn. Indexing outside eline
// itself is caught by the bounds checks of UndefinedBehaviorSanitizer.
//
// Input: 12 header bytes, then the stored text, then the keys, one byte per getch.
//   0-1 line_length (1 + n % 320)        2-3 entry_length (1 + n % 299)
//   4-7 window left, top, width, height   8-9 pos_x, pos_y inside the window
//   10  fground (low 4 bits), bground (next 3)
//   11  length of the stored text (0-255)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "kovcfg/field_editor.h"
#include "platform/console.h"

namespace {

unsigned char sentinel(int i) { return static_cast<unsigned char>(0xa5 ^ (i * 29)); }

bool same(const field_layout& a, const field_layout& b) {
  return a.pos_x == b.pos_x && a.pos_y == b.pos_y && a.line_length == b.line_length &&
         a.entry_length == b.entry_length && a.fground == b.fground && a.bground == b.bground;
}

// Checks everything that must hold between two keys.
struct watcher {
  field_editor* ed = nullptr;
  const char* eline = nullptr;
  field_layout geo{};
  bool terminated = false;  // eline[entry_length] has been set by recall_entry

  void check(const char* when) const {
    const edit_state at = ed->state();
    FUZZ_REQUIRE(at.e_pos == at.line * geo.line_length + at.column,
                 "%s: e_pos %d, line %d, column %d, line_length %d", when, at.e_pos, at.line,
                 at.column, geo.line_length);
    FUZZ_REQUIRE(same(ed->layout(), geo), "%s: the geometry the editor holds changed", when);
    const int length = geo.entry_length;
    if (terminated)
      FUZZ_REQUIRE(eline[length] == '\0', "%s: eline[%d] = %d, not the terminator", when, length,
                   eline[length]);
    for (int i = length + 1; i < eline_size; ++i)
      FUZZ_REQUIRE(static_cast<unsigned char>(eline[i]) == sentinel(i),
                   "%s: eline[%d] beyond entry_length %d was written", when, i, length);
  }
};

// The keyboard: plays the input's bytes, checks the editor before handing out each one, and
// notes whether a key other than Enter was read at the first position (which sets changed).
class checking_keys : public platform::key_source {
 public:
  checking_keys(const std::uint8_t* data, std::size_t size, const watcher& w)
      : data_(data), size_(size), watch_(w) {}

  int getch() override {
    watch_.check("before a key");
    const bool scan_read = scan_next_;
    int code = 27;  // past the end every read is ESC, so the editor always leaves
    if (next_ < size_)
      code = data_[next_++];
    else
      ran_out_ = true;
    scan_next_ = !scan_read && code == 0;
    if (!scan_read && watch_.ed->state().e_pos == 0 && code != 13) touched_ = true;
    return code;
  }

  bool ran_out() const { return ran_out_; }
  bool touched() const { return touched_; }
  void new_field() { touched_ = false; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
  const watcher& watch_;
  bool ran_out_ = false;
  bool scan_next_ = false;
  bool touched_ = false;
};

unsigned u16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t header = 12;
  if (size < header) return 0;
  const int line_length = 1 + static_cast<int>(u16(data) % 320);
  const int entry_length = 1 + static_cast<int>(u16(data + 2) % 299);
  const int left = 1 + data[4] % platform::text_console::columns;
  const int top = 1 + data[5] % platform::text_console::rows;
  const int width = 1 + data[6] % (platform::text_console::columns - left + 1);
  const int height = 1 + data[7] % (platform::text_console::rows - top + 1);
  const int pos_x = 1 + data[8] % width, pos_y = 1 + data[9] % height;
  const std::size_t stored_length = std::min<std::size_t>(data[11], size - header);
  const std::uint8_t* stored = data + header;
  const std::uint8_t* keys = stored + stored_length;
  const std::size_t key_count = size - header - stored_length;

  platform::text_console con;
  field_editor ed(con);
  char eline[eline_size];
  watcher watch;
  watch.ed = &ed;
  watch.eline = eline;
  checking_keys source(keys, key_count, watch);
  con.attach(&source, nullptr);
  con.window(left, top, left + width - 1, top + height - 1);
  // Something on the screen to overwrite, so a stray cell shows.
  for (int i = 0; i < width * height; ++i) con.put_text("#");

  // The form's order: geometry, clear_eline, the stored value, paint.
  const field_layout layout{pos_x,        pos_y,           line_length,
                            entry_length, data[10] & 0x0f, (data[10] >> 4) & 0x07};
  clear_eline(eline, entry_length);
  std::memcpy(eline, stored, std::min<std::size_t>(stored_length, eline_size));
  if (stored_length < eline_size) eline[stored_length] = '\0';
  for (int i = entry_length + 1; i < eline_size; ++i) eline[i] = static_cast<char>(sentinel(i));
  watch.geo = layout;

  // The cells the field may draw: those of positions 0 .. entry_length - 1. The check holds
  // for a field inside the window and above its last row (a character written in the window's
  // bottom-right cell, or a line feed on its last row, scrolls the window as the console must).
  const int last_line = (entry_length + line_length - 1) / line_length;
  const bool inside =
      pos_x + std::min(line_length, entry_length) - 1 <= width && pos_y + last_line - 1 < height;
  std::vector<bool> field_cell(platform::text_console::columns * platform::text_console::rows);
  for (int i = 0; inside && i < entry_length; ++i) {
    const int x = left + pos_x - 1 + i % line_length, y = top + pos_y - 1 + i / line_length;
    field_cell[(y - 1) * platform::text_console::columns + (x - 1)] = true;
  }
  std::vector<platform::cell> before;
  for (int y = 1; y <= platform::text_console::rows; ++y)
    for (int x = 1; x <= platform::text_console::columns; ++x) before.push_back(con.at(x, y));
  auto check_screen = [&](const char* when) {
    for (int y = 1; y <= platform::text_console::rows; ++y)
      for (int x = 1; x <= platform::text_console::columns; ++x) {
        const bool in_window = x >= left && x < left + width && y >= top && y < top + height;
        const std::size_t at =
            static_cast<std::size_t>((y - 1) * platform::text_console::columns + x - 1);
        if (in_window && (!inside || field_cell[at])) continue;
        const platform::cell& now = con.at(x, y);
        FUZZ_REQUIRE(now.ch == before[at].ch && now.attr == before[at].attr,
                     "%s: cell %d,%d outside the %s was drawn", when, x, y,
                     in_window ? "field" : "window");
      }
  };

  ed.recall_entry(layout, eline);
  watch.terminated = true;
  watch.check("after painting");
  FUZZ_REQUIRE(ed.state().last_line == last_line, "last_line %d for %d / %d", ed.state().last_line,
               entry_length, line_length);
  FUZZ_REQUIRE(!ed.state().changed, "painting set changed");
  check_screen("after painting");

  // Field after field, as the form goes on, until the keys run out: each edit starts at the
  // first position, and what it left is painted again for the next.
  while (!source.ran_out()) {
    source.new_field();
    const field_edit edit = ed.edit_field(layout, eline);
    watch.check("after the edit");
    FUZZ_REQUIRE(edit.changed == source.touched(),
                 "changed %d, yet a key other than Enter %s read at the first position",
                 edit.changed ? 1 : 0, source.touched() ? "was" : "was not");
    FUZZ_REQUIRE(edit.key == ed.state().key && edit.key_type == ed.state().key_type,
                 "the edit returned key %d/%d, it stopped at %d/%d", edit.key, edit.key_type,
                 ed.state().key, ed.state().key_type);
    ed.recall_entry(layout, eline);
    watch.check("after painting again");
  }
  check_screen("after the last field");
  return 0;
}
