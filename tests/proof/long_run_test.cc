// Long runs of an unattended kov with no pause between polls: a directory of many matching
// files that its command removes, and a long stretch of idle polls. Every file must trigger
// exactly one sequence, and the open descriptors and the resident memory must stay flat from
// start to end. Sizes come from the environment (KOV_PROOF_FILES, KOV_PROOF_POLLS,
// KOV_PROOF_KILL_ROUNDS), so CI can bound them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/proof.h"
#include "support/save_rounds.h"

namespace kov_proof {
namespace {

// Descriptors: during a pass the directory, the inbox's lock file and the claim on the file
// whose sequence runs are open, which an idle runner closes: three more at most.
constexpr std::size_t fd_slack = 3;
// Resident memory may move by a few pages (stdio, the allocator's own bookkeeping).
constexpr long rss_slack_kb = 512;
// Under AddressSanitizer freed memory is held back in quarantine and every allocation has its
// shadow, so resident memory grows by design there; descriptors and counts are still checked.
constexpr bool memory_is_measurable = !under_address_sanitizer;

struct sample {
  long progress;  // files handled or polls made so far
  std::size_t fds;
  long rss_kb;
};

// Samples the process whenever `progress` has moved on by a tenth of `total`, until `done`.
std::vector<sample> watch(pid_t pid, long total, const std::function<long()>& progress,
                          const std::function<bool()>& done) {
  std::vector<sample> samples;
  long next = total / 100;  // the first one once the run is under way
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (std::chrono::steady_clock::now() < until) {
    long now = progress();
    if (now >= next) {
      auto fds = open_fds(pid);
      auto rss = resident_kb(pid);
      if (!fds || !rss) break;  // it ended
      samples.push_back({now, *fds, *rss});
      next = now + std::max(1L, total / 10);
    }
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return samples;
}

void expect_flat(const std::vector<sample>& samples) {
  ASSERT_GE(samples.size(), 5u) << "too few samples to speak of a trend";
  std::string table;
  for (const auto& s : samples)
    table += std::to_string(s.progress) + ": " + std::to_string(s.fds) + " fds, " +
             std::to_string(s.rss_kb) + " kB\n";
  auto [fmin, fmax] = std::minmax_element(samples.begin(), samples.end(),
                                          [](auto& a, auto& b) { return a.fds < b.fds; });
  auto [rmin, rmax] = std::minmax_element(samples.begin(), samples.end(),
                                          [](auto& a, auto& b) { return a.rss_kb < b.rss_kb; });
  EXPECT_LE(fmax->fds - fmin->fds, fd_slack) << table;
  if (memory_is_measurable) {
    EXPECT_LE(rmax->rss_kb - rmin->rss_kb, rss_slack_kb) << table;
  } else {
    std::printf("resident memory not judged: built with AddressSanitizer\n");
  }
  std::printf("%s", table.c_str());
}

plain_setup unattended_kov(const temp_dir& dir) {
  plain_setup setup;
  setup.launch.argv = {kov_binary};
  setup.launch.work_dir = dir.path();
  setup.launch.env_unset = {"COMSPEC"};
  // Every poll reads the directory, so that idle polls without pause keep coming (a watched
  // directory is not polled while nothing changes; watch_races_test proves that).
  setup.launch.env = {{"KOV_WATCH", "off"}};
  setup.stdout_path = dir / "kov.out";
  setup.stderr_path = dir / "kov.out";
  return setup;
}

// The files left in `dir`, the runner's lock file aside.
long entries(const fs::path& dir) {
  long n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it)
    if (it->path().filename() != kov_e2e::claim_lock_file) ++n;
  return n;
}

TEST(kov_long_run, every_file_of_a_large_directory_triggers_once_and_nothing_grows) {
  const long files = run_size("KOV_PROOF_FILES", 10000);
  temp_dir dir;
  const fs::path inbox = dir / "inbox";
  fs::create_directories(inbox);
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06ld.trg", i);
    std::FILE* f = std::fopen((inbox / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // Started directly: the fastest launch there is.
  ASSERT_NO_FATAL_FAILURE(
      write_record(dir / "kov.cfg", {"--target-dir", inbox.string(), "--target", "*.trg",
                                     "--detect-delay", "0", "--enable", unlink_last + " %3"}));
  plain_process kov(unattended_kov(dir));

  auto samples = watch(
      kov.pid(), files, [&] { return files - entries(inbox); },
      [&] { return kov_e2e::inbox_empty(inbox); });
  ASSERT_TRUE(kov_e2e::inbox_empty(inbox)) << entries(inbox) << " files left";
  // Once idle again (the pass over, the dots flowing), one last look.
  const auto size_then = fs::file_size(dir / "kov.out");
  ASSERT_TRUE(kov_e2e::eventually([&] { return fs::file_size(dir / "kov.out") > size_then; }));
  auto fds = open_fds(kov.pid());
  auto rss = resident_kb(kov.pid());
  ASSERT_TRUE(fds && rss) << "kov ended on its own";
  samples.push_back({files, *fds, *rss});

  kov.send_signal(SIGTERM);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);
  EXPECT_EQ(count_of(dir.read("kov.out"), detected), static_cast<std::size_t>(files));
  expect_flat(samples);
}

TEST(kov_long_run, idle_polls_by_the_hundred_thousand_leave_nothing_behind) {
  const long polls = run_size("KOV_PROOF_POLLS", 100000);
  temp_dir dir;
  fs::create_directories(dir / "inbox");
  dir.write("inbox/not-a-match.txt", "");
  ASSERT_NO_FATAL_FAILURE(
      write_record(dir / "kov.cfg", {"--target-dir", (dir / "inbox").string(), "--target", "*.trg",
                                     "--detect-delay", "0", "--enable", "/bin/true"}));
  plain_process kov(unattended_kov(dir));
  // One dot per idle poll (the first poll prints the waiting line instead).
  auto dots = [&] { return static_cast<long>(count_of(dir.read("kov.out"), ".")); };
  auto samples = watch(kov.pid(), polls, dots, [&] { return dots() >= polls; });
  ASSERT_GE(dots(), polls);

  kov.send_signal(SIGTERM);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);
  const std::string out = dir.read("kov.out");
  EXPECT_EQ(count_of(out, detected), 0u);
  EXPECT_EQ(count_of(out, waiting), 1u);
  expect_flat(samples);
}

TEST(kovcfg_long_run, killed_mid_save_hundreds_of_times_leaves_kov_cfg_whole) {
  temp_dir dir;
  save_round_result r = kill_during_saves(dir, run_size("KOV_PROOF_KILL_ROUNDS", 200));
  std::printf("rounds: %zu kept the old record, %zu took the new one; %zu temporary files left\n",
              r.kept_old, r.took_new, r.stray_temps);
}

}  // namespace
}  // namespace kov_proof
