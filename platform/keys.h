// The key codes both programs read: an ordinary key is its character code 0-255; an extended
// key reads as 0 followed by its scan code. The field editor, the form, the key decoder and the
// test key scripts all take their codes from here.
#pragma once

namespace platform {

// Ordinary keys the programs act on.
enum key_code : int {
  key_extended = 0,  // first half of an extended key: the scan code follows
  key_backspace = 8,
  key_enter = 13,
  key_esc = 27,
  key_leave = 255,  // the field editor's "leave the field" value (also a typed byte 255)
};

// Scan codes of the extended keys, read as 0 followed by one of these.
enum scan_code : int {
  scan_f1 = 59,
  scan_f2 = 60,
  scan_f3 = 61,
  scan_f4 = 62,
  scan_f5 = 63,
  scan_f6 = 64,
  scan_f7 = 65,
  scan_f8 = 66,
  scan_f9 = 67,
  scan_f10 = 68,
  scan_home = 71,
  scan_up = 72,
  scan_pgup = 73,
  scan_left = 75,
  scan_right = 77,
  scan_end = 79,
  scan_down = 80,
  scan_pgdn = 81,
  scan_insert = 82,
  scan_delete = 83,
  scan_f11 = 133,
  scan_f12 = 134,
};

}  // namespace platform
