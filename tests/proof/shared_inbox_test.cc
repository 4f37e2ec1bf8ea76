// Several unattended kov on one inbox: each file's sequence runs exactly once in total, however
// many runners share the directory, nothing is left behind and no command fails. The sequence
// moves the file to done/ and writes the file's name to a count file that every runner shares.
// Also: the claim never keeps a trigger (or what a link in the inbox names) from being run, it
// outlives a runner killed in the middle of a command until that command ends, and a runner
// ended while its command left zombies behind ends at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proof.h"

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
  // being theirs to write).
  bool read_only;
  // Each trigger is an executable script, and the job: the Enable Commandline runs it (%3), and
  // the script writes its own name to the count file.
  bool trigger_is_the_job = false;
};

void PrintTo(const shared_inbox_case& c, std::ostream* os) {
  *os << c.runners << " runners, " << c.files << " files" << (c.read_only ? ", read-only" : "")
      << (c.trigger_is_the_job ? ", each trigger the job" : "");
}

class shared_inbox : public testing::TestWithParam<shared_inbox_case> {};

TEST_P(shared_inbox, every_file_runs_once_in_total) {
  // Plain copies, not a structured binding: the lambdas below capture them.
  const int runners = GetParam().runners;
  const long files = GetParam().files;
  const bool read_only = GetParam().read_only;
  const bool trigger_is_the_job = GetParam().trigger_is_the_job;
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done", count = dir / "count";
  fs::create_directories(inbox);
  fs::create_directories(done);
  std::vector<std::string> names;
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05ld.trg", i);
    names.push_back(name);
    if (trigger_is_the_job) {
      dir.write(fs::path("inbox") / name,
                "#!/bin/sh\necho " + std::string(name) + " >> " + count.string() + "\n");
      fs::permissions(inbox / name, fs::perms(0755));
    } else {
      dir.write(fs::path("inbox") / name, name);
    }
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
    const args sequence = trigger_is_the_job
                              ? args{"--enable", "%3", "--dos3", "mv %3 " + done.string() + "/"}
                              : args{"--dos1", "mv %3 " + done.string() + "/", "--dos2",
                                     "echo %2 >> " + count.string()};
    args fields = {"--target-dir", inbox.string(), "--target", "*.trg", "--detect-delay", "0"};
    fields.insert(fields.end(), sequence.begin(), sequence.end());
    ASSERT_NO_FATAL_FAILURE(write_record(work / "kov.cfg", fields));
    plain_setup setup;
    setup.launch.argv = read_only ? as_nobody({kov_binary}) : args{kov_binary};
    setup.launch.work_dir = work;
    setup.launch.env_unset = {"COMSPEC"};
    setup.stdout_path = work / "kov.out";
    setup.stderr_path = work / "kov.out";
    kov.push_back(std::make_unique<plain_process>(setup));
  }

  ASSERT_TRUE(kov_e2e::eventually(
      [&] {
        return kov_e2e::inbox_empty(inbox) &&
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
    EXPECT_EQ(count_of(out, "could not be started"), 0u) << "runner " << r << ":\n" << out;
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
  EXPECT_TRUE(kov_e2e::inbox_empty(inbox));
  EXPECT_EQ(names_in(done).size(), static_cast<std::size_t>(files));
}

INSTANTIATE_TEST_SUITE_P(runners, shared_inbox,
                         testing::Values(shared_inbox_case{1, 1000, false},
                                         shared_inbox_case{4, 1000, false},
                                         shared_inbox_case{4, 300, true},
                                         shared_inbox_case{2, 200, false, true}),
                         [](const testing::TestParamInfo<shared_inbox_case>& p) {
                           return std::to_string(p.param.runners) + "_runners" +
                                  (p.param.read_only ? "_on_files_they_may_only_read" : "") +
                                  (p.param.trigger_is_the_job ? "_each_trigger_the_job" : "");
                         });

// One runner in the directory `work` (made here) with the record `fields`, its output in kov.out
// and its log in kov.log there.
// `unprivileged`: as the unprivileged account, whose the directory then is.
std::unique_ptr<plain_process> start_runner(temp_dir& dir, const std::string& work,
                                            const args& fields,
                                            const std::map<std::string, std::string>& env = {},
                                            bool unprivileged = false) {
  const fs::path at = dir / work;
  fs::create_directories(at);
  write_record(at / "kov.cfg", fields);
  if (unprivileged && chown(at.c_str(), nobody, nobody) != 0) ADD_FAILURE() << "chown " << at;
  plain_setup setup;
  setup.launch.argv = {kov_binary, "--log", (at / "kov.log").string()};
  if (unprivileged) setup.launch.argv = as_nobody(setup.launch.argv);
  setup.launch.work_dir = at;
  setup.launch.env = env;
  if (!env.contains("COMSPEC")) setup.launch.env_unset = {"COMSPEC"};
  setup.stdout_path = at / "kov.out";
  setup.stderr_path = at / "kov.out";
  return std::make_unique<plain_process>(setup);
}

std::size_t lines_in(const fs::path& file) { return count_of(kov_e2e::read_file(file), "\n"); }

// Another user who may write into the inbox links triggers to the command interpreter and to a
// program the job runs: both still run, and each link's commands get the link's own path.
TEST(claim_proof, links_planted_in_the_inbox_break_neither_the_interpreter_nor_the_job) {
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done", bin = dir / "bin";
  const fs::path count = dir / "count";
  for (const auto& d : {inbox, done, bin}) fs::create_directories(d);
  const fs::path shell = bin / "sh", stamp = bin / "stamp";
  fs::copy_file("/bin/sh", shell);
  dir.write("bin/stamp", "#!/bin/sh\necho \"$1\" >> " + count.string() + "\n");
  fs::permissions(shell, fs::perms(0755));
  fs::permissions(stamp, fs::perms(0755));
  fs::create_symlink(shell, inbox / "a.trg");
  fs::create_symlink(stamp, inbox / "b.trg");
  dir.write("inbox/c.trg", "");
  auto kov =
      start_runner(dir, "runner",
                   {"--target-dir", inbox.string(), "--target", "*.trg", "--detect-delay", "0",
                    "--dos1", stamp.string() + " %3", "--dos2", "mv %3 " + done.string() + "/"},
                   {{"COMSPEC", shell.string()}});
  ASSERT_TRUE(kov_e2e::eventually([&] { return names_in(done).size() == 3; }, drain_deadline))
      << kov_e2e::read_file(dir / "runner/kov.out");
  ASSERT_TRUE(kov_e2e::eventually([&] { return lines_in(count) >= 3; }));
  kov->send_signal(SIGTERM);
  auto st = kov->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);  // never ended by itself
  const std::string out = kov_e2e::read_file(dir / "runner/kov.out");
  EXPECT_EQ(count_of(out, "busy"), 0u) << out;
  EXPECT_EQ(count_of(out, error_message), 0u) << out;
  const auto counts = count_lines(kov_e2e::read_file(count));
  for (const char* name : {"a.trg", "b.trg", "c.trg"}) {
    auto at = counts.find((inbox / name).string());
    EXPECT_TRUE(at != counts.end() && at->second == 1) << name << "\n" << out;
  }
  EXPECT_TRUE(fs::is_symlink(done / "a.trg"));
  EXPECT_TRUE(fs::is_symlink(done / "b.trg"));
}

// A runner killed outright in the middle of a command: the command goes on, orphaned, and keeps
// the file claimed, so a second runner passes the file over until the command has ended (here it
// moves the file on, so the file's sequence runs once in all).
TEST(claim_proof, a_runner_killed_outright_leaves_its_file_claimed_until_its_command_ends) {
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done";
  const fs::path starts = dir / "starts", ends = dir / "ends", go = dir / "go";
  fs::create_directories(inbox);
  fs::create_directories(done);
  dir.write("inbox/go.trg", "");
  // The orphaned command ends however the test ends.
  struct let_go {
    const fs::path& go;
    ~let_go() { std::ofstream(go).put('\n'); }
  } release_command{go};
  // The command notes its start, waits for the test, moves the file on and notes its end.
  dir.write("job", "#!/bin/sh\necho \"$1\" >> " + starts.string() + "\nwhile [ ! -e " +
                       go.string() + " ]; do sleep 0.05; done\nmv \"$1\" " + done.string() +
                       "/\necho \"$1\" >> " + ends.string() + "\n");
  fs::permissions(dir / "job", fs::perms(0755));
  const args fields = {"--target-dir",   inbox.string(),
                       "--target",       "*.trg",
                       "--detect-delay", "0",
                       "--dos1",         (dir / "job").string() + " %3"};
  auto first = start_runner(dir, "runner-1", fields);
  ASSERT_TRUE(kov_e2e::eventually([&] { return lines_in(starts) == 1; }));
  first->send_signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit().has_value());

  auto second = start_runner(dir, "runner-2", fields);
  const fs::path log = dir / "runner-2/kov.log";
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return count_of(kov_e2e::read_file(log), "passed over") > 0 || lines_in(starts) > 1;
  })) << kov_e2e::read_file(log);
  EXPECT_EQ(lines_in(starts), 1u) << "the second runner ran the file while its command ran";

  std::ofstream(go).put('\n');
  ASSERT_TRUE(kov_e2e::eventually([&] { return lines_in(ends) >= 1; }));
  ASSERT_TRUE(kov_e2e::eventually([&] { return kov_e2e::inbox_empty(inbox); }));
  second->send_signal(SIGTERM);
  ASSERT_TRUE(second->wait_exit().has_value());
  EXPECT_EQ(lines_in(starts), 1u);
  EXPECT_EQ(lines_in(ends), 1u);
  EXPECT_EQ(names_in(done), std::vector<std::string>{"go.trg"});
  EXPECT_EQ(count_of(kov_e2e::read_file(log), "detected"), 0u) << kov_e2e::read_file(log);
}

// Ended while its command runs, after the command left a program behind that has ended: kov
// adopts what its commands leave, so it reaps the zombies itself and ends at once, also under
// an init that never reaps. The test stands in for that init (a subreaper above kov that
// reaps nothing): whatever kov did not adopt would be left to it.
TEST(claim_proof, a_runner_ended_while_its_command_left_zombies_reaps_them_itself) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct not_reaping_after {
    ~not_reaping_after() {
      prctl(PR_SET_CHILD_SUBREAPER, 0);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } restore;
  temp_dir dir;
  const fs::path inbox = dir / "inbox", ready = dir / "ready";
  fs::create_directories(inbox);
  dir.write("inbox/go.trg", "");
  auto kov =
      start_runner(dir, "runner",
                   {"--target-dir", inbox.string(), "--target", "*.trg", "--detect-delay", "0",
                    "--dos1", "(sleep 0 &); sleep 0.2; touch " + ready.string() + "; sleep 60"});
  ASSERT_TRUE(kov_e2e::eventually([&] { return fs::exists(ready); }));
  const auto sent = std::chrono::steady_clock::now();
  kov->send_signal(SIGTERM);
  auto st = kov->wait_exit(kov_e2e::milliseconds{60000});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  std::printf("kov ended %lld ms after SIGTERM\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);
  int status = 0;
  const pid_t left = waitpid(-1, &status, WNOHANG);
  EXPECT_EQ(left, -1) << "process " << left << " of the command was left to the test to reap";
}

// Makes the directories `dirs` the unprivileged user's, in `dir` that user may pass through.
void make_the_unprivileged_users(temp_dir& dir, const std::vector<fs::path>& dirs) {
  fs::permissions(dir.path(), fs::perms(0755));
  for (const auto& d : dirs) {
    fs::create_directories(d);
    ASSERT_EQ(chown(d.c_str(), nobody, nobody), 0);
  }
}

// An inbox of the unprivileged user's, its lock file left root's and 0600 by an older runner
// of root's: the user's runner, which cannot open it, passes the files over and says so once
// on its standard error, rather than running them beside root's runner; once root's runner
// has given the lock file to the inbox's owner, both claim in it, and each file runs once.
TEST(claim_proof, root_and_the_owner_run_each_file_once_on_the_owners_inbox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a runner as another user";
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done", count = dir / "count";
  ASSERT_NO_FATAL_FAILURE(make_the_unprivileged_users(dir, {inbox, done}));
  dir.write("count", "");
  fs::permissions(count, fs::perms(0666));
  const fs::path lock = inbox / kov_e2e::claim_lock_file;
  ASSERT_EQ(close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const args fields = {"--target-dir",   inbox.string(),
                       "--target",       "*.trg",
                       "--detect-delay", "0",
                       "--dos1",         "echo %2 >> " + count.string(),
                       "--dos2",         "mv %3 " + done.string() + "/"};
  auto owners = start_runner(dir, "owner", fields, {}, true);
  dir.write("inbox/f00.trg", "");
  const fs::path owner_out = dir / "owner/kov.out";
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return count_of(kov_e2e::read_file(owner_out), "are passed over") > 0 || lines_in(count) > 0;
  })) << kov_e2e::read_file(owner_out);
  EXPECT_EQ(lines_in(count), 0u) << "run beside the lock file's runners";
  auto roots = start_runner(dir, "root", fields);
  constexpr int files = 20;
  for (int i = 1; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.trg", i);
    dir.write(fs::path("inbox") / name, "");
  }
  ASSERT_TRUE(kov_e2e::eventually(
      [&] { return kov_e2e::inbox_empty(inbox) && lines_in(count) >= files; }, drain_deadline))
      << names_in(inbox).size() << " files left";
  ASSERT_TRUE(kov_e2e::eventually([&] { return names_in(done).size() == files; }));
  for (auto* k : {owners.get(), roots.get()}) {
    k->send_signal(SIGTERM);
    ASSERT_TRUE(k->wait_exit().has_value());
  }
  const auto counts = count_lines(kov_e2e::read_file(count));
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(files));
  for (const auto& [name, runs] : counts) EXPECT_EQ(runs, 1) << name;
  const std::string out = kov_e2e::read_file(owner_out);
  EXPECT_EQ(count_of(out, "are passed over: cannot open " + std::string(kov_e2e::claim_lock_file) +
                              ": Permission denied"),
            1u)
      << out;
  EXPECT_EQ(count_of(kov_e2e::read_file(dir / "owner/kov.log"), "are passed over"), 1u);
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
}

// A lock file made a week ago, and a clean-up of old files in the inbox while a claim is held
// (find -mtime +7 -delete): the claim kept the lock file's time fresh, so the clean-up leaves
// it, and a second runner (another user's) passes the claimed file over rather than making a
// new lock file and running the file beside the first.
TEST(claim_proof, a_clean_up_of_old_files_leaves_the_lock_file_in_use) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a runner as another user";
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done";
  const fs::path starts = dir / "starts", go = dir / "go";
  ASSERT_NO_FATAL_FAILURE(make_the_unprivileged_users(dir, {inbox, done}));
  dir.write("starts", "");
  fs::permissions(starts, fs::perms(0666));
  struct let_go {
    const fs::path& go;
    ~let_go() { std::ofstream(go).put('\n'); }
  } release_command{go};
  dir.write("job", "#!/bin/sh\necho \"$1\" >> " + starts.string() + "\nwhile [ ! -e " +
                       go.string() + " ]; do sleep 0.05; done\nmv \"$1\" " + done.string() + "/\n");
  fs::permissions(dir / "job", fs::perms(0755));
  const fs::path lock = inbox / kov_e2e::claim_lock_file;
  ASSERT_EQ(close(open(lock.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  ASSERT_EQ(chown(lock.c_str(), nobody, nobody), 0);
  const std::time_t week_ago = std::time(nullptr) - 8 * 24 * 3600;
  const struct timespec then[2] = {{week_ago, 0}, {week_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), then, 0), 0);
  const args fields = {"--target-dir",   inbox.string(),
                       "--target",       "*.trg",
                       "--detect-delay", "0",
                       "--dos1",         (dir / "job").string() + " %3"};
  auto first = start_runner(dir, "runner-1", fields, {}, true);
  dir.write("inbox/go.trg", "");
  ASSERT_TRUE(kov_e2e::eventually([&] { return lines_in(starts) == 1; }));
  ASSERT_EQ(std::system(("find " + inbox.string() + " -type f -mtime +7 -delete").c_str()), 0);
  auto second = start_runner(dir, "runner-2", fields);
  const fs::path log = dir / "runner-2/kov.log";
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return count_of(kov_e2e::read_file(log), "passed over") > 0 || lines_in(starts) > 1;
  })) << kov_e2e::read_file(log);
  EXPECT_EQ(lines_in(starts), 1u) << "the second runner ran the file while its command ran";
  EXPECT_TRUE(fs::exists(lock));
  std::ofstream(go).put('\n');
  ASSERT_TRUE(kov_e2e::eventually([&] { return kov_e2e::inbox_empty(inbox); }));
  for (auto* k : {first.get(), second.get()}) {
    k->send_signal(SIGTERM);
    ASSERT_TRUE(k->wait_exit().has_value());
  }
  EXPECT_EQ(lines_in(starts), 1u);
  EXPECT_EQ(names_in(done), std::vector<std::string>{"go.trg"});
}

// Two runners, Enable Delay 3: the trigger is renamed over (a new file under the same name)
// half a second after one runner detected it. That runner holds the old file's claim: after the
// settle the name no longer names it, so it lets go and looks again, and runs nothing; the other
// runner claims the new file and runs the sequence, once.
TEST(claim_proof, a_trigger_renamed_over_during_the_enable_delay_runs_once) {
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done", runs = dir / "runs";
  fs::create_directories(inbox);
  fs::create_directories(done);
  const args fields = {
      "--target-dir",   inbox.string(),
      "--target",       "*.trg",
      "--detect-delay", "0",
      "--enable-delay", "3",
      "--dos1",         "echo dos1 %2 >> " + runs.string(),
      "--dos2",         "echo dos2 %2 >> " + runs.string() + "; mv %3 " + done.string() + "/"};
  std::unique_ptr<plain_process> kov[] = {start_runner(dir, "runner-0", fields),
                                          start_runner(dir, "runner-1", fields)};
  const auto log_of = [&](int r) {
    return kov_e2e::read_file(dir / ("runner-" + std::to_string(r)) / "kov.log");
  };
  // Both past their banner's wait, polling.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  dir.write("inbox/.x.new", "first");
  fs::rename(inbox / ".x.new", inbox / "x.trg");
  int first = -1;
  ASSERT_TRUE(kov_e2e::eventually([&] {
    for (int r = 0; r < 2; ++r)
      if (count_of(log_of(r), "detected") > 0) first = r;
    return first >= 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  dir.write("inbox/.x.new", "second");
  fs::rename(inbox / ".x.new", inbox / "x.trg");
  const int other = 1 - first;
  // The first runner's second look, after its extra wait: the file it detected is gone (moved on
  // by the other runner), or another one stands under its name.
  ASSERT_TRUE(kov_e2e::eventually([&] {
    const std::string log = log_of(first);
    return (count_of(log, "is gone") > 0 || count_of(log, "no longer names") > 0) &&
           kov_e2e::inbox_empty(inbox);
  })) << log_of(first)
      << log_of(other);
  // Time for a sequence the first runner might still start.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto& k : kov) {
    k->send_signal(SIGTERM);
    ASSERT_TRUE(k->wait_exit().has_value());
  }
  const std::string first_log = log_of(first), other_log = log_of(other);
  EXPECT_EQ(count_of(first_log, "changed during the Enable Delay; waiting 3 s more"), 1u)
      << first_log;
  EXPECT_EQ(count_of(first_log, "DOS 1 starts"), 0u) << first_log;
  EXPECT_EQ(count_of(other_log, "DOS 1 starts"), 1u) << other_log;
  EXPECT_EQ(count_of(other_log, "DOS 2 starts"), 1u) << other_log;
  EXPECT_EQ(kov_e2e::read_file(runs), "dos1 x.trg\ndos2 x.trg\n") << first_log << other_log;
  EXPECT_EQ(names_in(done), std::vector<std::string>{"x.trg"});
  EXPECT_EQ(kov_e2e::read_file(done / "x.trg"), "second");
}

// A FIFO another writer of the inbox put under the lock file's name: never opened for good nor
// waited on, but moved aside; the files are claimed in a lock file made anew, and none runs
// unclaimed.
TEST(claim_proof, a_planted_lock_file_is_moved_aside_and_the_files_claimed) {
  temp_dir dir;
  const fs::path inbox = dir / "inbox", done = dir / "done";
  fs::create_directories(inbox);
  fs::create_directories(done);
  ASSERT_EQ(mkfifo((inbox / kov_e2e::claim_lock_file).c_str(), 0666), 0);
  for (const char* name : {"a.trg", "b.trg", "c.trg"}) dir.write(fs::path("inbox") / name, "");
  auto kov = start_runner(dir, "runner",
                          {"--target-dir", inbox.string(), "--target", "*.trg", "--detect-delay",
                           "0", "--dos1", "mv %3 " + done.string() + "/"});
  ASSERT_TRUE(kov_e2e::eventually([&] { return names_in(done).size() == 3; }));
  kov->send_signal(SIGTERM);
  ASSERT_TRUE(kov->wait_exit().has_value());
  const std::string log = kov_e2e::read_file(dir / "runner/kov.log");
  EXPECT_EQ(count_of(log, "run unclaimed"), 0u) << log;
  EXPECT_EQ(count_of(log, "passed over"), 0u) << log;
  EXPECT_EQ(count_of(log, "detected"), 3u) << log;
  EXPECT_TRUE(fs::is_regular_file(inbox / kov_e2e::claim_lock_file));
  EXPECT_TRUE(kov_e2e::inbox_empty(inbox));
}

}  // namespace
}  // namespace kov_proof
