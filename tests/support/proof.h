// Shared pieces of the proofs: where the programs are, records written with kovrec, runs as an
// unprivileged user, counting in output, and what /proc tells about a running process.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/messages.h"
#include "support/vterm_session.h"

namespace kov_proof {

namespace fs = std::filesystem;
using args = std::vector<std::string>;
using kov_e2e::exit_status;
using kov_e2e::plain_process;
using kov_e2e::plain_setup;
using kov_e2e::temp_dir;

inline const std::string kov_binary = KOV_BINARY;
inline const std::string kovrec_binary = KOVREC_BINARY;
inline const std::string kovcfg_binary = KOVCFG_BINARY;
inline const std::string record_args = RECORD_ARGS_BINARY;
inline const std::string mode_probe = MODE_PROBE_BINARY;
inline const std::string unlink_last = UNLINK_LAST_BINARY;

inline constexpr std::size_t record_size_bytes = 884;  // kov.cfg, always
inline const std::string& waiting = messages::waiting;
inline const std::string& detected = messages::detected_line;
inline const std::string& creating = messages::creating;

// Whether the programs run under AddressSanitizer (built as the tests are), which holds freed
// memory back and reserves a vast shadow of the address space, so that neither resident memory
// nor a limit on the address space means there what it means in a release build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool under_address_sanitizer = true;
#else
inline constexpr bool under_address_sanitizer = false;
#endif
#else
inline constexpr bool under_address_sanitizer = false;
#endif

// The account the unprivileged runs use; the tests themselves run as root.
inline constexpr uid_t nobody = 65534;
inline args as_nobody(args argv) {
  args out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

using kov_e2e::write_record;

using kov_e2e::count_of;

inline std::string describe(const exit_status& st) {
  return st.signaled ? "signal " + std::to_string(st.signal) : "exit " + std::to_string(st.code);
}

// Files directly inside `dir`, by name, leaving out the lock file the runners' claims keep in
// an inbox.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != kov_e2e::claim_lock_file)
      out.push_back(e.path().filename().string());
  return out;
}

// Open file descriptors of a running process.
inline std::optional<std::size_t> open_fds(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

// Resident memory of a running process in kB (VmRSS).
inline std::optional<long> resident_kb(pid_t pid) {
  std::string status = kov_e2e::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A size for a long run, from the environment or the default.
inline long run_size(const char* variable, long fallback) {
  const char* v = std::getenv(variable);
  if (v == nullptr || *v == '\0') return fallback;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

// ---- running the programs ----

struct run_result {
  exit_status status;
  std::string out, err;
};

// Runs `argv` in `work` to its end.
inline run_result run(const args& argv, const fs::path& work,
                      const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& env_unset = {}) {
  temp_dir streams;
  plain_setup setup;
  setup.launch.argv = argv;
  setup.launch.work_dir = work;
  setup.launch.env = env;
  setup.launch.env_unset = env_unset;
  setup.stdout_path = streams / "out";
  setup.stderr_path = streams / "err";
  plain_process p(setup);
  auto st = p.wait_exit();
  EXPECT_TRUE(st.has_value()) << argv[0] << " did not end";
  return {st.value_or(exit_status{}), kov_e2e::read_file(streams / "out"),
          kov_e2e::read_file(streams / "err")};
}

// nobody makes the link `name` -> `target` in `dir`.
inline void plant_link(const fs::path& dir, const fs::path& target, const std::string& name) {
  const run_result r = run(as_nobody({"ln", "-s", target.string(), name}), dir);
  ASSERT_EQ(r.status.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, nobody);
}

// kov with these arguments in `dir`, running until the test ends it.
struct running_kov {
  running_kov(const fs::path& dir, const args& arguments) {
    plain_setup setup;
    setup.launch.argv = {kov_binary};
    setup.launch.argv.insert(setup.launch.argv.end(), arguments.begin(), arguments.end());
    setup.launch.work_dir = dir;
    setup.launch.env_unset = {"COMSPEC"};
    setup.stdout_path = streams / "out";
    setup.stderr_path = streams / "err";
    process = std::make_unique<plain_process>(setup);
  }
  std::string out() const { return kov_e2e::read_file(streams / "out"); }
  std::string err() const { return kov_e2e::read_file(streams / "err"); }
  temp_dir streams;
  std::unique_ptr<plain_process> process;
};

// kovcfg's form on the kov.cfg in `dir`, in a UTF-8 locale.
inline kov_e2e::session_setup form_in(const fs::path& dir) {
  kov_e2e::session_setup setup;
  setup.argv = {kovcfg_binary};
  setup.work_dir = dir;
  setup.env = {{"LC_ALL", "C.UTF-8"}};
  return setup;
}

// Whether the form is up and takes keys: its keys' hint shown, the cursor in its first field.
inline bool form_ready(kov_e2e::vterm_session& s) {
  return s.row_text(24).find("F1 to SAVE and EXIT") != std::string::npos &&
         s.cursor() == kov_e2e::cursor_pos{2, 48};
}

}  // namespace kov_proof
