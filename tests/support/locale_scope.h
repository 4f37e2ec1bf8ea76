// Runs a test in a named character-set locale and puts the one before back afterwards.
#pragma once

#include <clocale>
#include <string>

struct locale_scope {
  explicit locale_scope(const char* name) : before(std::setlocale(LC_CTYPE, nullptr)) {
    ok = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~locale_scope() { std::setlocale(LC_CTYPE, before.c_str()); }
  locale_scope(const locale_scope&) = delete;
  locale_scope& operator=(const locale_scope&) = delete;

  std::string before;
  bool ok = false;  // the locale exists here
};
