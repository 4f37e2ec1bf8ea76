// The characters of one row of the screen model, as a string: what most screen checks compare.
#pragma once

#include <string>

#include "platform/console.h"

namespace test_support {

// Columns x1..x2 (1-based, inclusive) of row y.
inline std::string row_text(const platform::text_console& con, int y, int x1 = 1,
                            int x2 = platform::text_console::columns) {
  std::string s;
  for (int x = x1; x <= x2; ++x) s += static_cast<char>(con.at(x, y).ch);
  return s;
}

}  // namespace test_support
