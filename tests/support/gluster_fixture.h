// A GlusterFS volume for the proofs of several hosts on one inbox: one brick on this machine,
// mounted several times, each mount a FUSE client with caches of its own as each host has. The
// work is done by tests/support/gluster.sh (also usable by hand and by the benchmarks); this
// object makes the volume and undoes it when it goes, whatever the test did meanwhile.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/vterm_session.h"

namespace kov_gluster {

namespace fs = std::filesystem;

inline const std::string script = GLUSTER_SCRIPT;

struct script_result {
  int code = -1;
  std::string out;
};

// Runs gluster.sh with `args`, its standard output and error together in `out`.
inline script_result run_script(const std::vector<std::string>& args, const fs::path& scratch) {
  kov_e2e::plain_setup setup;
  setup.launch.argv = {"bash", script};
  setup.launch.argv.insert(setup.launch.argv.end(), args.begin(), args.end());
  setup.stdout_path = scratch;
  setup.stderr_path = scratch;
  kov_e2e::plain_process p(setup);
  auto st = p.wait_exit(kov_e2e::milliseconds{180000});
  script_result r;
  r.out = kov_e2e::read_file(scratch);
  fs::remove(scratch);
  if (st.has_value() && !st->signaled) r.code = st->code;
  return r;
}

// Why no volume can be made here (not root, no /dev/fuse, no gluster programs), or "".
inline std::string unavailable() {
  char scratch[] = "/tmp/kovg-check-XXXXXX";
  const int fd = mkstemp(scratch);
  if (fd < 0) return "cannot make a file in /tmp";
  close(fd);
  const script_result r = run_script({"check"}, scratch);
  if (r.code == 0) return "";
  std::string why = r.out;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return "GlusterFS cannot be used here: " + (why.empty() ? "gluster.sh check failed" : why);
}

// A volume named kovg-PID-N (so a later run removes it if this process dies before undoing it),
// mounted `mounts` times under a fresh directory: mount(i) for i in 0..mounts-1.
class volume {
 public:
  explicit volume(int mounts) {
    static std::atomic<int> made{0};
    name_ = "kovg-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    char dir[] = "/tmp/kovg-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      error_ = "cannot make a directory in /tmp";
      return;
    }
    dir_ = dir;
    const script_result r =
        run_script({"up", name_, dir_.string(), std::to_string(mounts)}, dir_.string() + ".up");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(dir_.string())) mounts_.emplace_back(line);
    if (r.code != 0 || mounts_.size() != static_cast<std::size_t>(mounts))
      error_ = "gluster.sh up " + name_ + " failed (" + std::to_string(r.code) + "):\n" + r.out;
  }
  ~volume() {
    if (dir_.empty()) return;
    const script_result r = run_script({"down", name_, dir_.string()}, dir_.string() + ".down");
    if (r.code != 0) ADD_FAILURE() << "gluster.sh down " << name_ << " failed:\n" << r.out;
  }
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  // Empty when the volume is mounted as asked; else what went wrong.
  const std::string& error() const { return error_; }
  const fs::path& mount(std::size_t i) const { return mounts_.at(i); }
  std::size_t mounts() const { return mounts_.size(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  fs::path dir_;
  std::vector<fs::path> mounts_;
  std::string error_;
};

}  // namespace kov_gluster
