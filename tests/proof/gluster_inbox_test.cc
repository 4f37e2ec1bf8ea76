// Several hosts on one inbox on GlusterFS: runners on different clients of one volume (each
// mount a FUSE client with its own caches, as each host has), default volume and mount options.
// Each file's sequence starts once in total and no file is left, for a burst and a stream at
// Detect Delay 0 and 1, with a runner killed outright while its command still runs, and for a
// file dropped through one client and found by a runner on another.
//
// Each sequence first writes the file's name to its runner's own list on the local disk (so the
// count never depends on appends through the volume), then moves the file to done/.
// Sizes: KOV_GLUSTER_FILES (the burst at Detect Delay 0, default 400), KOV_GLUSTER_STREAM_FILES
// (the stream at Detect Delay 0 and the killed runner's, default 60), KOV_GLUSTER_SLOW_FILES
// (the cases at Detect Delay 1, where each runner takes about one file a second; default 32),
// KOV_GLUSTER_STREAM_GAP_MS (between files of a stream, default 50).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gluster_fixture.h"
#include "support/proof.h"

namespace kov_proof {
namespace {

constexpr kov_e2e::milliseconds drain_deadline{120000};
// Longer than the clients' metadata cache (one second by default): a runner that would run a
// file again from a stale view has done so by then.
constexpr std::chrono::milliseconds settle{2500};

class gluster_inbox : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = kov_gluster::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Runners on the clients of one volume, sharing the inbox `inbox` at the volume's top, each
// with its work directory and its list of the files it ran on the local disk.
class cluster {
 public:
  cluster(const kov_gluster::volume& vol, const fs::path& local) : vol_(vol), local_(local) {
    fs::create_directories(vol.mount(0) / "inbox");
    fs::create_directories(vol.mount(0) / "done");
  }
  ~cluster() {
    for (auto& r : runners_) r.reset();
  }

  fs::path inbox(std::size_t client) const { return vol_.mount(client) / "inbox"; }
  fs::path done(std::size_t client) const { return vol_.mount(client) / "done"; }

  // A runner on `client`; `job` (if set) replaces the sequence's second command, run with the
  // file's name and path: `job %2 %3`. Returns its number.
  std::size_t start(std::size_t client, int detect_delay, const std::string& job = "") {
    const std::size_t r = runners_.size();
    const fs::path work = local_ / ("runner-" + std::to_string(r));
    fs::create_directories(work);
    const std::string second =
        job.empty() ? "mv %3 " + done(client).string() + "/" : job + " %2 %3";
    write_record(work / "kov.cfg",
                 {"--target-dir", inbox(client).string(), "--target", "*.trg", "--detect-delay",
                  std::to_string(detect_delay), "--enable-delay", "0", "--dos1",
                  "echo %2 >> " + (work / "ran").string(), "--dos2", second});
    plain_setup setup;
    setup.launch.argv = {kov_binary, "--log", (work / "kov.log").string()};
    setup.launch.work_dir = work;
    setup.launch.env_unset = {"COMSPEC"};
    setup.stdout_path = work / "kov.out";
    setup.stderr_path = work / "kov.out";
    runners_.push_back(std::make_unique<plain_process>(setup));
    // Polling once its log has its first line.
    EXPECT_TRUE(kov_e2e::eventually([&] { return !kov_e2e::read_file(log(r)).empty(); }))
        << "runner " << r << " did not start";
    return r;
  }

  fs::path log(std::size_t r) const { return local_ / ("runner-" + std::to_string(r)) / "kov.log"; }
  plain_process& runner(std::size_t r) { return *runners_.at(r); }
  std::size_t size() const { return runners_.size(); }

  // The file `name` written whole under a dot-name through `client`, then renamed into the
  // inbox, as a careful writer delivers it.
  void drop(std::size_t client, const std::string& name) const {
    const fs::path staged = inbox(client) / ("." + name);
    std::ofstream(staged) << name << '\n';
    fs::rename(staged, inbox(client) / name);
  }

  // How often each file's sequence started, over every runner's list.
  std::map<std::string, int> runs() const {
    std::map<std::string, int> counts;
    for (std::size_t r = 0; r < runners_.size(); ++r) {
      std::istringstream in(kov_e2e::read_file(local_ / ("runner-" + std::to_string(r)) / "ran"));
      for (std::string line; std::getline(in, line);) ++counts[line];
    }
    return counts;
  }
  std::size_t sequences() const {
    std::size_t n = 0;
    for (const auto& [name, count] : runs()) n += static_cast<std::size_t>(count);
    return n;
  }

  // Waits until the inbox (seen through client 0) is empty and `files` sequences have started,
  // then past the settle, until no runner still alive has a command running.
  ::testing::AssertionResult drained(std::size_t files, std::size_t first_alive = 0) const {
    if (!kov_e2e::eventually(
            [&] { return kov_e2e::inbox_empty(inbox(0)) && runs().size() >= files; },
            drain_deadline))
      return ::testing::AssertionFailure() << names_in(inbox(0)).size() << " files left, "
                                           << runs().size() << " of " << files << " files ran";
    std::this_thread::sleep_for(settle);
    for (std::size_t r = first_alive; r < runners_.size(); ++r) {
      const std::string pid = std::to_string(runners_[r]->pid());
      if (!kov_e2e::eventually([&] {
            return kov_e2e::read_file("/proc/" + pid + "/task/" + pid + "/children")
                       .find_first_not_of(" \n") == std::string::npos;
          }))
        return ::testing::AssertionFailure() << "runner " << r << " is still running a command";
    }
    return ::testing::AssertionSuccess();
  }

  // Every name of `names` ran exactly once; says how many ran more often (and prints it, for
  // the record of what a run on this machine shows).
  void expect_each_once(const std::vector<std::string>& names) const {
    const auto counts = runs();
    std::size_t twice = 0, never = 0;
    for (const auto& name : names) {
      auto at = counts.find(name);
      if (at == counts.end())
        ++never;
      else if (at->second > 1)
        ++twice;
    }
    std::printf("%zu files, %zu sequences, %zu files ran more than once, %zu never\n", names.size(),
                sequences(), twice, never);
    EXPECT_EQ(twice, 0u) << "of " << names.size() << " files ran more than once (" << sequences()
                         << " sequences)";
    EXPECT_EQ(never, 0u) << "of " << names.size() << " files never ran";
    EXPECT_EQ(counts.size(), names.size()) << "names ran that were never dropped";
    EXPECT_TRUE(kov_e2e::inbox_empty(inbox(0))) << names_in(inbox(0)).size() << " files left";
    EXPECT_EQ(names_in(done(0)).size(), names.size());
  }

 private:
  const kov_gluster::volume& vol_;
  fs::path local_;
  std::vector<std::unique_ptr<plain_process>> runners_;
};

std::string file_name(long i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05ld.trg", i);
  return name;
}

struct delivery {
  const char* name;
  int detect_delay;
  // Each file a short while after the last (a stream), else all as fast as they can be made.
  bool stream;
};

void PrintTo(const delivery& d, std::ostream* os) { *os << d.name; }

class gluster_delivery : public gluster_inbox, public testing::WithParamInterface<delivery> {};

// Four runners, two on each of two clients; the files made under dot-names and renamed into the
// inbox alternately through the two clients.
TEST_P(gluster_delivery, each_file_runs_once_across_clients) {
  const delivery d = GetParam();
  const long files = d.detect_delay > 0 ? run_size("KOV_GLUSTER_SLOW_FILES", 32)
                     : d.stream         ? run_size("KOV_GLUSTER_STREAM_FILES", 60)
                                        : run_size("KOV_GLUSTER_FILES", 400);
  const std::chrono::milliseconds gap{d.stream ? run_size("KOV_GLUSTER_STREAM_GAP_MS", 50) : 0};
  kov_gluster::volume vol(2);
  ASSERT_EQ(vol.error(), "");
  temp_dir local;
  cluster c(vol, local.path());
  for (std::size_t client : {0, 0, 1, 1}) c.start(client, d.detect_delay);
  std::vector<std::string> names;
  for (long i = 0; i < files; ++i) {
    names.push_back(file_name(i));
    c.drop(static_cast<std::size_t>(i % 2), names.back());
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  ASSERT_TRUE(c.drained(names.size()));
  c.expect_each_once(names);
}

INSTANTIATE_TEST_SUITE_P(gluster_inbox, gluster_delivery,
                         testing::Values(delivery{"burst_detect_delay_0", 0, false},
                                         delivery{"burst_detect_delay_1", 1, false},
                                         delivery{"stream_detect_delay_0", 0, true},
                                         delivery{"stream_detect_delay_1", 1, true}),
                         [](const testing::TestParamInfo<delivery>& p) { return p.param.name; });

// Three clients. A runner on the first takes go.trg and is killed outright while its command,
// which finishes the job by moving the file on, still runs; the runners on all three clients
// then get more files through all three. go.trg runs once (by the killed runner's command), and
// so does every other file.
TEST_F(gluster_inbox, a_runner_killed_outright_on_one_client_and_each_file_once_on_three) {
  const long files = run_size("KOV_GLUSTER_STREAM_FILES", 60);
  kov_gluster::volume vol(3);
  ASSERT_EQ(vol.error(), "");
  temp_dir local;
  const fs::path started = local / "started", go = local / "go", hold = local / "hold";
  // The orphaned command ends however the test ends, before the volume is taken down.
  struct let_go {
    const fs::path& go;
    ~let_go() { std::ofstream(go).put('\n'); }
  } release_command{go};
  // The job: go.trg waits for the test; every file is then moved to done/ on its runner's client.
  local.write("hold",
              "#!/bin/sh\nif [ \"$1\" = go.trg ]; then touch " + started.string() +
                  "; while [ ! -e " + go.string() +
                  " ]; do sleep 0.05; done; fi\nexec mv \"$2\" \"$(dirname \"$2\")/../done/\"\n");
  fs::permissions(hold, fs::perms(0755));
  cluster c(vol, local.path());
  const std::size_t killed = c.start(0, 0, hold.string());
  c.drop(0, "go.trg");
  ASSERT_TRUE(kov_e2e::eventually([&] { return fs::exists(started); }));
  c.runner(killed).send_signal(SIGKILL);
  ASSERT_TRUE(c.runner(killed).wait_exit().has_value());

  for (std::size_t client : {0, 1, 1, 2, 2}) c.start(client, 0, hold.string());
  std::vector<std::string> names = {"go.trg"};
  for (long i = 0; i < files; ++i) {
    names.push_back(file_name(i));
    c.drop(static_cast<std::size_t>(i % 3), names.back());
  }
  // The others are done while the killed runner's command still holds go.trg.
  ASSERT_TRUE(kov_e2e::eventually(
      [&] { return c.runs().size() >= names.size() && names_in(c.inbox(0)).size() <= 1; },
      drain_deadline))
      << c.runs().size() << " of " << names.size() << " files ran";
  std::this_thread::sleep_for(settle);
  EXPECT_EQ(c.runs()["go.trg"], 1) << "go.trg ran again while its command still ran";

  std::ofstream(go).put('\n');
  ASSERT_TRUE(c.drained(names.size(), killed + 1));
  c.expect_each_once(names);
  EXPECT_TRUE(fs::exists(c.done(0) / "go.trg"));
}

struct crossing {
  const char* name;
  int detect_delay;
};

void PrintTo(const crossing& x, std::ostream* os) { *os << x.name; }

class gluster_crossing : public gluster_inbox, public testing::WithParamInterface<crossing> {};

// One runner on the second client, the files dropped through the first one only, one after
// another: the runner finds each (its client learns of the entries it did not make) and runs it
// once, the first already looked for in the empty inbox.
TEST_P(gluster_crossing, a_file_dropped_through_one_client_is_run_by_a_runner_on_another) {
  const int detect_delay = GetParam().detect_delay;
  kov_gluster::volume vol(2);
  ASSERT_EQ(vol.error(), "");
  temp_dir local;
  cluster c(vol, local.path());
  c.start(1, detect_delay);
  // The runner has looked at the empty inbox through its own client before anything arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<std::string> names;
  for (long i = 0; i < 5; ++i) {
    names.push_back(file_name(i));
    c.drop(0, names.back());
    ASSERT_TRUE(kov_e2e::eventually([&] { return c.runs().contains(names.back()); },
                                    kov_e2e::milliseconds{30000}))
        << names.back() << " dropped through the first client was never run";
  }
  ASSERT_TRUE(c.drained(names.size()));
  c.expect_each_once(names);
}

INSTANTIATE_TEST_SUITE_P(gluster_inbox, gluster_crossing,
                         testing::Values(crossing{"detect_delay_0", 0},
                                         crossing{"detect_delay_1", 1}),
                         [](const testing::TestParamInfo<crossing>& p) { return p.param.name; });

}  // namespace
}  // namespace kov_proof
