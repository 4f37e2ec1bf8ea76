// kov.cfg in a fresh directory for the tests of the load and save, and the file helpers they
// share (the unit tests and the proofs that need root or mounts).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_io.h"
#include "support/temp_dir.h"

namespace config_testing {

namespace fs = std::filesystem;

inline std::vector<unsigned char> file_bytes(const fs::path& p) {
  const std::string text = test_support::read_file(p);
  return {text.begin(), text.end()};
}

inline void write_bytes(const fs::path& p, const std::vector<unsigned char>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// kov.cfg in a fresh directory, with the load sequence's output and sleeps recorded.
struct config_file : ::testing::Test {
  test_support::temp_dir tmp;
  const fs::path& dir = tmp.path();
  std::string out;
  std::vector<unsigned> slept;
  load_hooks hooks{[this](const char* s) { out += s; },
                   [this](unsigned short s) { slept.push_back(s); }};
  std::string err;

  std::string cfg() const { return (dir / "kov.cfg").string(); }
};

inline config_record record_with_dos1(const char* text) {
  config_record c{};
  std::strcpy(c.dos1, text);
  return c;
}

}  // namespace config_testing
