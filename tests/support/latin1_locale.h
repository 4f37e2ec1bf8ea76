// A Latin-1 (ISO-8859-1) locale for tests of a terminal and file names that are not UTF-8: the
// installed one when there is one, else one made with localedef into a private directory that
// LOCPATH names (no root needed; the locale sources come with the Debian package `locales`).
#pragma once

#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

struct latin1_locale {
  std::string name;     // for LANG / LC_ALL; empty when none can be had
  std::string locpath;  // for LOCPATH; empty for an installed locale
  std::string why_not;  // why there is none
  explicit operator bool() const { return !name.empty(); }
};

// Made once per test program and kept until it ends.
inline const latin1_locale& latin1() {
  static const latin1_locale made = [] {
    latin1_locale l;
    for (const char* installed : {"en_US.ISO-8859-1", "C.ISO-8859-1", "de_DE.ISO-8859-1"}) {
      if (std::setlocale(LC_CTYPE, installed) != nullptr) {
        std::setlocale(LC_CTYPE, "C");
        l.name = installed;
        return l;
      }
    }
    static std::unique_ptr<temp_dir> dir = std::make_unique<temp_dir>();
    const std::string name = "en_US.ISO-8859-1";
    const std::string command =
        "localedef -i en_US -f ISO-8859-1 '" + (dir->path() / name).string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(dir->path() / name)) {
      l.why_not = "no ISO-8859-1 locale: `" + command +
                  "` failed (the Debian package `locales` provides localedef's sources)";
      return l;
    }
    l.name = name;
    l.locpath = dir->path().string();
    return l;
  }();
  return made;
}

// Takes the Latin-1 locale for LC_CTYPE in this process; false when there is none.
inline bool use_latin1_here() {
  const latin1_locale& l = latin1();
  if (!l) return false;
  if (!l.locpath.empty()) ::setenv("LOCPATH", l.locpath.c_str(), 1);
  return std::setlocale(LC_CTYPE, l.name.c_str()) != nullptr;
}

}  // namespace test_support
