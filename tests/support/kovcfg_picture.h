// The kovcfg form as it should stand on the 80x25 screen, written out in screen coordinates
// (1-based column, row) so the tests do not take positions from the program's own tables.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/path.h"

namespace kovcfg_picture {

// Attributes: foreground in bits 0-3, background in bits 4-6.
inline constexpr unsigned char frame_attr = 0x1E;  // yellow on blue
inline constexpr unsigned char inner_attr = 0x0F;  // white on black
inline constexpr unsigned char value_attr = 0x6E;  // yellow on brown
inline constexpr unsigned char block_attr = 0x0E;  // yellow on black
inline constexpr unsigned char reset_attr = 0x07;  // light grey on black

struct picture {
  unsigned char ch[25][80];
  unsigned char attr[25][80];

  picture() {
    std::memset(ch, ' ', sizeof ch);
    std::memset(attr, reset_attr, sizeof attr);
  }
  void fill(int x1, int y1, int x2, int y2, unsigned char a) {
    for (int y = y1; y <= y2; ++y)
      for (int x = x1; x <= x2; ++x) {
        ch[y - 1][x - 1] = ' ';
        attr[y - 1][x - 1] = a;
      }
  }
  void put(int x, int y, std::string_view text, unsigned char a) {
    for (char c : text) {
      ch[y - 1][x - 1] = static_cast<unsigned char>(c);
      attr[y - 1][x - 1] = a;
      ++x;
    }
  }
};

// The outer frame with its titles and key line.
inline void frame(picture& p) {
  p.fill(1, 1, 80, 25, frame_attr);
  p.put(5, 1, "Version 1.0", frame_attr);
  p.put(36, 1, "KORVALENTH", frame_attr);
  p.put(59, 1, "By Orvendel", frame_attr);
  p.put(24, 25, " ESC to ABORT  F1 to SAVE and EXIT", frame_attr);
}

// What every form shows whatever the record holds: frame, inner window, labels, the variables
// title, and the block's rows (screen rows 21-24) cleared in its colours.
inline picture empty_form() {
  picture p;
  frame(p);
  p.fill(5, 2, 75, 24, inner_attr);
  p.put(11, 3, "Detect Delay (seconds)", inner_attr);
  p.put(11, 4, "Enable Delay (seconds)", inner_attr);
  p.put(11, 5, "TARGET Directory", inner_attr);
  p.put(11, 7, "TARGET File", inner_attr);
  p.put(11, 9, "DOS Command Line 1", inner_attr);
  p.put(11, 11, "DOS Command Line 2", inner_attr);
  p.put(11, 13, "Enable Commandline", inner_attr);
  p.put(11, 15, "DOS Command Line 3", inner_attr);
  p.put(11, 17, "DOS Command Line 4", inner_attr);
  p.put(24, 20, "Available Commandline Variables", inner_attr);
  p.fill(5, 21, 75, 24, block_attr);
  return p;
}

// The values of a record whose texts and delays are given, as the form paints them (a text is
// painted only as far as it goes), with the variables block.
struct form_values {
  const char* detect_delay;
  const char* enable_delay;
  const char* target_dir;
  const char* target;
  const char* dos1;
  const char* dos2;
  const char* enable;
  const char* dos3;
  const char* dos4;
};

// Only for values short enough that no variable line wraps.
inline picture form_with(const form_values& v) {
  picture p = empty_form();
  p.put(49, 3, v.detect_delay, value_attr);
  p.put(49, 4, v.enable_delay, value_attr);
  p.put(11, 6, v.target_dir, value_attr);
  p.put(11, 8, v.target, value_attr);
  p.put(11, 10, v.dos1, value_attr);
  p.put(11, 12, v.dos2, value_attr);
  p.put(11, 14, v.enable, value_attr);
  p.put(11, 16, v.dos3, value_attr);
  p.put(11, 18, v.dos4, value_attr);
  p.put(28, 21, std::string(" %1 = ") + v.target_dir + "       ", block_attr);
  p.put(28, 22, std::string(" %2 = ") + v.target + "       ", block_attr);
  p.put(28, 23,
        std::string(" %3 = ") + v.target_dir + platform::path_separator + v.target + "       ",
        block_attr);
  return p;
}

}  // namespace kovcfg_picture
