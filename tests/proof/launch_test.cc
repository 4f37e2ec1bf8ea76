// The real kov launching commands in the ways a service meets: without a terminal, with an
// output that cannot be written, with a program that is a script without "#!", and on a terminal
// that has no clear-screen string.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "support/process_state.h"
#include "support/proof.h"

namespace kov_proof {
namespace {

kov_e2e::session_setup kov_in(const temp_dir& dir) {
  kov_e2e::session_setup setup;
  setup.argv = {kov_binary};
  setup.work_dir = dir.path();
  setup.env_unset = {"COMSPEC"};
  return setup;
}

void write_watch(const temp_dir& dir, args extra) {
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  args fields = {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"};
  fields.insert(fields.end(), extra.begin(), extra.end());
  ASSERT_NO_FATAL_FAILURE(write_record(dir / "kov.cfg", fields));
}

// Unattended (no terminal at all, as under a service manager), SIGTERM or SIGHUP while a command
// runs ends the command's whole process group, and kov ends by the signal.
class unattended_stop : public ::testing::TestWithParam<int> {};

TEST_P(unattended_stop, ends_the_command_then_kov) {
  const int sig = GetParam();
  temp_dir dir;
  dir.write("inbox/go.trg", "");
  ASSERT_NO_FATAL_FAILURE(
      write_watch(dir, {"--dos1",
                        "mv -- %3 done/; echo $$ > shell; sleep 60 & echo $! > child.part; "
                        "mv child.part child; wait"}));
  plain_setup setup;
  setup.launch = kov_in(dir);
  setup.stdin_path = "/dev/null";
  setup.stdout_path = dir / "out";
  setup.stderr_path = dir / "err";
  plain_process kov(setup);
  ASSERT_TRUE(kov_e2e::eventually([&] { return dir.exists("child"); })) << dir.read("out");
  const pid_t shell = std::stoi(dir.read("shell"));
  const pid_t child = std::stoi(dir.read("child"));
  kov.send_signal(sig);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(describe(*st), describe({true, -1, sig}));
  EXPECT_FALSE(process_exists(shell)) << "the command outlived kov";
  EXPECT_TRUE(kov_e2e::eventually([&] { return !process_exists(child); }))
      << "the command's child outlived kov";
  for (pid_t p : {shell, child})
    if (process_exists(p)) ::kill(p, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(kov, unattended_stop, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// kov >/dev/full: the write error is said once on standard error, and every file's commands
// still run.
TEST(output_error, is_said_once_and_kov_goes_on) {
  temp_dir dir;
  for (const char* name : {"a.trg", "b.trg", "c.trg"}) dir.write(std::string("inbox/") + name, "");
  ASSERT_NO_FATAL_FAILURE(write_watch(dir, {"--detect-delay", "0", "--dos1", "mv -- %3 done/"}));
  plain_setup setup;
  setup.launch = kov_in(dir);
  setup.stdin_path = "/dev/null";
  setup.stdout_path = "/dev/full";
  setup.stderr_path = dir / "err";
  plain_process kov(setup);
  EXPECT_TRUE(kov_e2e::eventually([&] {
    return dir.exists("done/a.trg") && dir.exists("done/b.trg") && dir.exists("done/c.trg");
  })) << dir.read("err");
  kov.send_signal(SIGTERM);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(describe(*st), describe({true, -1, SIGTERM}));
  EXPECT_EQ(dir.read("err"), "kov: cannot write to standard output: No space left on device\n");
}

// An Enable Commandline program found along PATH that is an executable script without "#!" runs
// through /bin/sh, with its words as arguments.
TEST(direct_launch, runs_a_script_without_hash_bang_through_sh) {
  temp_dir dir;
  fs::create_directories(dir / "bin");
  dir.write("bin/noshebang", "printf '%s|' \"$@\" >> ran\n");
  ASSERT_EQ(::chmod((dir / "bin/noshebang").c_str(), 0755), 0);
  dir.write("inbox/go.trg", "");
  ASSERT_NO_FATAL_FAILURE(
      write_watch(dir, {"--enable", "noshebang direct %2", "--dos3", "mv -- %3 done/"}));
  plain_setup setup;
  setup.launch = kov_in(dir);
  setup.launch.env = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
  setup.stdin_path = "/dev/null";
  setup.stdout_path = dir / "out";
  setup.stderr_path = dir / "err";
  plain_process kov(setup);
  EXPECT_TRUE(kov_e2e::eventually([&] { return dir.exists("done/go.trg"); })) << dir.read("err");
  kov.send_signal(SIGTERM);
  ASSERT_TRUE(kov.wait_exit().has_value());
  EXPECT_EQ(dir.read("ran"), "direct|go.trg|") << dir.read("err");
}

// A terminal whose description has no clear string gets no control sequence at all.
TEST(clear_screen, sends_nothing_without_a_clear_capability) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir, {}));
  kov_e2e::session_setup setup = kov_in(dir);
  setup.env = {{"TERM", "dumb"}};
  kov_e2e::vterm_session kov(setup);
  ASSERT_TRUE(kov.wait_for_text(waiting + ".")) << kov.screen_text();
  EXPECT_EQ(kov.raw_output().find('\033'), std::string::npos) << kov.raw_output();
  kov.send("\033");
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(describe(*st), "exit 0");
}

}  // namespace
}  // namespace kov_proof
