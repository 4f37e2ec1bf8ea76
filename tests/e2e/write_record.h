// Writes kov.cfg records for the end-to-end tests with the real kovrec program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/vterm_session.h"

namespace kov_e2e {

// Writes a record at `path`; `fields` are kovrec's options (--target-dir D --dos1 C ...).
inline void write_record(const std::filesystem::path& path, const std::vector<std::string>& fields) {
  plain_spec spec;
  spec.launch.argv = {KOVREC_BINARY, path.string()};
  spec.launch.argv.insert(spec.launch.argv.end(), fields.begin(), fields.end());
  std::filesystem::path log = path.parent_path() / "kovrec.log";
  spec.stdout_path = log;
  spec.stderr_path = log;
  plain_process p(spec);
  auto st = p.wait_exit();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->signaled);
  ASSERT_EQ(st->code, 0) << read_file(log);
  std::filesystem::remove(log);
}

}  // namespace kov_e2e
