// Several unattended kov on one inbox: each file's sequence runs exactly once in total, however
// many runners share the directory, nothing is left behind and no command fails. The sequence
// moves the file to done/ and writes the file's name to a count file that every runner shares.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "proof/proof_support.h"

namespace kov_proof {
namespace {

// The longest a drain of the whole inbox may take on a loaded machine before the test gives up.
constexpr kov_e2e::milliseconds drain_deadline{240000};
const std::string error_message = "ERROR executing requested command !!!";

std::map<std::string, int> count_lines(const std::string& text) {
  std::map<std::string, int> counts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) ++counts[line];
  return counts;
}

struct shared_inbox_case {
  int runners;
  long files;
  // The runners run unprivileged on files they may only read (they still move them, the inbox
  // being theirs to write): each claim is a shared lock that holds only while it stands alone.
  bool read_only;
};

void PrintTo(const shared_inbox_case& c, std::ostream* os) {
  *os << c.runners << " runners, " << c.files << " files" << (c.read_only ? ", read-only" : "");
}

class shared_inbox : public testing::TestWithParam<shared_inbox_case> {};

TEST_P(shared_inbox, every_file_runs_once_in_total) {
  // Plain variables, not a structured binding: clang 14 cannot capture those in a lambda.
  const int runners = GetParam().runners;
  const long files = GetParam().files;
  const bool read_only = GetParam().read_only;
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done", count = dir / "count";
  fs::create_directories(inbox);
  fs::create_directories(done);
  std::vector<std::string> names;
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05ld.trg", i);
    names.push_back(name);
    dir.write(fs::path("inbox") / name, name);
    if (read_only) fs::permissions(inbox / name, fs::perms(0444));
  }
  if (read_only) {
    dir.write("count", "");
    fs::permissions(count, fs::perms(0666));
    for (const auto& d : {inbox, done}) fs::permissions(d, fs::perms(0777));
    fs::permissions(dir.path(), fs::perms(0755));
  }

  // Each runner in a directory of its own, for its kov.cfg and its output.
  std::vector<std::unique_ptr<plain_process>> kov;
  for (int r = 0; r < runners; ++r) {
    const fs::path work = dir / ("runner-" + std::to_string(r));
    fs::create_directories(work);
    ASSERT_NO_FATAL_FAILURE(write_record(
        work / "kov.cfg",
        {"--target-dir", inbox.string(), "--target", "*.trg", "--detect-delay", "0", "--dos1",
         "mv %3 " + done.string() + "/", "--dos2", "echo %2 >> " + count.string()}));
    plain_spec setup;
    setup.launch.argv = read_only ? as_nobody({kov_binary}) : args{kov_binary};
    setup.launch.work_dir = work;
    setup.launch.env_unset = {"COMSPEC"};
    setup.stdout_path = work / "kov.out";
    setup.stderr_path = work / "kov.out";
    kov.push_back(std::make_unique<plain_process>(setup));
  }

  ASSERT_TRUE(kov_e2e::eventually(
      [&] {
        return fs::is_empty(inbox) &&
               count_lines(kov_e2e::read_file(count)).size() >= static_cast<std::size_t>(files);
      },
      drain_deadline))
      << names_in(inbox).size() << " files left";
  // The last sequences' second lines: once no runner has a command running, no sequence is half
  // done and the count is whole. (An idle runner on a watched inbox prints nothing more.)
  for (int r = 0; r < runners; ++r) {
    const std::string children = "/proc/" + std::to_string(kov[r]->pid()) + "/task/" +
                                 std::to_string(kov[r]->pid()) + "/children";
    ASSERT_TRUE(kov_e2e::eventually([&] {
      return kov_e2e::read_file(children).find_first_not_of(" \n") == std::string::npos;
    })) << "runner "
        << r << " is still running a command";
  }

  std::size_t detections = 0;
  int runners_that_worked = 0;
  for (int r = 0; r < runners; ++r) {
    kov[r]->send_signal(SIGTERM);
    auto st = kov[r]->wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << "runner " << r << ": " << describe(*st);
    const std::string out = dir.read(fs::path("runner-" + std::to_string(r)) / "kov.out");
    EXPECT_EQ(count_of(out, error_message), 0u) << "runner " << r;
    EXPECT_EQ(count_of(out, "mv:"), 0u) << "runner " << r << ", a move failed:\n" << out;
    const std::size_t own = count_of(out, detected);
    std::printf("runner %d ran %zu sequences\n", r, own);
    detections += own;
    if (own > 0) ++runners_that_worked;
  }
  EXPECT_EQ(detections, static_cast<std::size_t>(files));
  // All runners are polling before the first file is taken (each waits after its banner), so
  // a share of the work falls to more than one.
  if (runners > 1) {
    EXPECT_GE(runners_that_worked, 2);
  }

  const auto counts = count_lines(kov_e2e::read_file(count));
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(files));
  std::size_t twice = 0;
  for (const auto& name : names) {
    auto at = counts.find(name);
    EXPECT_TRUE(at != counts.end()) << name << " never ran";
    if (at != counts.end() && at->second != 1) ++twice;
  }
  EXPECT_EQ(twice, 0u) << "files whose sequence ran more than once";
  EXPECT_TRUE(fs::is_empty(inbox));
  EXPECT_EQ(names_in(done).size(), static_cast<std::size_t>(files));
}

INSTANTIATE_TEST_SUITE_P(runners, shared_inbox,
                         testing::Values(shared_inbox_case{1, 1000, false},
                                         shared_inbox_case{4, 1000, false},
                                         shared_inbox_case{4, 300, true}),
                         [](const testing::TestParamInfo<shared_inbox_case>& p) {
                           return std::to_string(p.param.runners) + "_runners" +
                                  (p.param.read_only ? "_on_files_they_may_only_read" : "");
                         });

}  // namespace
}  // namespace kov_proof
