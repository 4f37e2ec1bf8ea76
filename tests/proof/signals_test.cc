// Terminal and signals: every ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ)
// reaching kov while it waits, during the enable delay and while a command runs, and reaching
// kovcfg while it edits. The program runs under mode_probe in a pseudo-terminal, which records
// `stty -g` before the start and after the end, and the wait status: the mode must be exactly as
// it was, and the program must end by the very signal (restore, then end by the same signal) —
// except SIGINT and SIGQUIT while a command runs, which the runner ignores as system() does, so
// that ctrl-c and ctrl-\ reach the command alone. kovcfg ignores SIGXFSZ instead: a save past the
// file size limit fails with its reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <tuple>

#include "support/process_state.h"
#include "support/proof.h"

namespace kov_proof {
namespace {

// Settings the terminal has before the program starts, so that a program putting back some
// standard mode instead of the one it found cannot pass.
const char* const odd_settings = "-echoctl ixany erase ^H";

class probed_run {
 public:
  probed_run(const temp_dir& work, args program) {
    kov_e2e::session_setup setup;
    setup.argv = {mode_probe, probe.path().string(), odd_settings};
    setup.argv.insert(setup.argv.end(), program.begin(), program.end());
    setup.work_dir = work.path();
    setup.env_unset = {"COMSPEC"};
    session = std::make_unique<kov_e2e::vterm_session>(setup);
  }

  pid_t program_pid() const { return std::stoi(probe.read("pid")); }
  bool started() const {
    return kov_e2e::eventually([&] { return probe.exists("pid") && probe.exists("before"); });
  }
  // Waits for the program's end; the status as mode_probe saw it ("signal 15", "exit 0").
  std::string finish() {
    session->wait_until([&] { return probe.exists("after"); });
    std::string s = probe.read("status");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string before() const { return probe.read("before"); }
  std::string after() const { return probe.read("after"); }

  temp_dir probe;
  std::unique_ptr<kov_e2e::vterm_session> session;
};

std::string signal_status(int sig) { return "signal " + std::to_string(sig); }

// SIGQUIT and SIGXFSZ dump core by default; the ended programs leave no core file behind.
void no_core_files() {
  rlimit none{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
}

// The signals that end either program, as its parent must see them.
const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

enum class moment { waiting, enable_delay, command };

void PrintTo(moment m, std::ostream* os);

std::string moment_name(moment m) {
  // clang-format off
  switch (m) {
    case moment::waiting: return "waiting";
    case moment::enable_delay: return "enable_delay";
    default: return "command";
  }
  // clang-format on
}

void PrintTo(moment m, std::ostream* os) { *os << moment_name(m); }

class kov_signal_proof : public ::testing::TestWithParam<std::tuple<moment, int>> {
 protected:
  temp_dir dir;
};

TEST_P(kov_signal_proof, leaves_the_terminal_as_it_was_and_ends_by_the_signal) {
  const auto [when, sig] = GetParam();
  ASSERT_NO_FATAL_FAILURE(no_core_files());
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  args fields = {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"};
  if (when != moment::waiting) dir.write("inbox/go.trg", "");
  if (when == moment::enable_delay) {
    fields.insert(fields.end(), {"--enable-delay", "30", "--dos1", "touch ran"});
  }
  if (when == moment::command) {
    // The command records the mode it runs in and its own pid, then waits long; it ignores the
    // hangup that the terminal's session sends when the probe ends, so only kov can end it.
    fields.insert(fields.end(), {"--dos1",
                                 "mv -- %3 done/; stty -g > during; echo $$ > sleeper.part; "
                                 "mv sleeper.part sleeper; trap '' HUP; exec sleep 60"});
  }
  ASSERT_NO_FATAL_FAILURE(write_record(dir / "kov.cfg", fields));

  probed_run run(dir, {kov_binary});
  ASSERT_TRUE(run.started());
  auto& screen = *run.session;
  switch (when) {
    case moment::waiting:
      ASSERT_TRUE(screen.wait_for_text(waiting + ".")) << screen.screen_text();
      break;
    case moment::enable_delay:
      ASSERT_TRUE(screen.wait_for_text(detected)) << screen.screen_text();
      break;
    case moment::command:
      ASSERT_TRUE(screen.wait_until([&] { return dir.exists("sleeper"); })) << screen.screen_text();
      break;
  }
  ASSERT_EQ(::kill(run.program_pid(), sig), 0);

  const bool ignored = when == moment::command && (sig == SIGINT || sig == SIGQUIT);
  if (ignored) {
    // Ignored while the command runs: kov goes on once the command ends, and ESC ends it.
    ASSERT_EQ(::kill(std::stoi(dir.read("sleeper")), SIGTERM), 0);
    ASSERT_TRUE(screen.wait_for_text(waiting)) << screen.screen_text();
    screen.send("\033");
    EXPECT_EQ(run.finish(), "exit 0");
  } else {
    EXPECT_EQ(run.finish(), signal_status(sig));
  }
  EXPECT_EQ(run.after(), run.before()) << "stty -g before and after differ";
  if (when == moment::enable_delay) {
    EXPECT_FALSE(dir.exists("ran")) << "a command ran";
  }
  if (when == moment::command) {
    EXPECT_EQ(dir.read("during"), run.before()) << "the command ran in another mode";
    // The runner ended the command before itself: no command outlives it.
    const pid_t sleeper = std::stoi(dir.read("sleeper"));
    EXPECT_FALSE(process_exists(sleeper)) << "the command outlived the runner";
    if (process_exists(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(kov, kov_signal_proof,
                         ::testing::Combine(::testing::Values(moment::waiting, moment::enable_delay,
                                                              moment::command),
                                            ::testing::ValuesIn(ending_signals)),
                         [](const auto& p) {
                           return moment_name(std::get<0>(p.param)) + "_" +
                                  sigabbrev_np(std::get<1>(p.param));
                         });

// A command that ignores SIGTERM and starts a child of its own (both in its process group): the
// runner passes SIGTERM or SIGHUP on, waits its bounded time, then ends the group with SIGKILL,
// gives the terminal back and ends by the signal it got.
class kov_stubborn_command : public ::testing::TestWithParam<int> {
 protected:
  temp_dir dir;
};

TEST_P(kov_stubborn_command, is_ended_and_the_runner_ends_by_the_signal) {
  const int sig = GetParam();
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  dir.write("inbox/go.trg", "");
  dir.write("stubborn",
            "trap '' TERM HUP\n"
            "sleep 60 & echo $! > child.part; mv child.part child\n"
            "echo $$ > shell.part; mv shell.part shell\n"
            "while :; do sleep 1; done\n");
  ASSERT_NO_FATAL_FAILURE(
      write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay",
                                     "1", "--dos1", "mv -- %3 done/; exec sh stubborn"}));

  probed_run run(dir, {kov_binary});
  ASSERT_TRUE(run.started());
  auto& screen = *run.session;
  ASSERT_TRUE(screen.wait_until([&] { return dir.exists("shell"); })) << screen.screen_text();
  const pid_t shell = std::stoi(dir.read("shell"));
  const pid_t child = std::stoi(dir.read("child"));
  ASSERT_EQ(::kill(run.program_pid(), sig), 0);

  EXPECT_EQ(run.finish(), signal_status(sig));
  EXPECT_EQ(run.after(), run.before()) << "stty -g before and after differ";
  EXPECT_FALSE(process_exists(shell)) << "the command outlived the runner";
  // The child is not the runner's to reap: it is gone once its new parent has reaped it.
  EXPECT_TRUE(kov_e2e::eventually([&] { return !process_exists(child); }))
      << "the command's child outlived the runner";
  for (pid_t p : {shell, child})
    if (process_exists(p)) ::kill(p, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(kov, kov_stubborn_command, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

class kovcfg_signal_proof : public ::testing::TestWithParam<int> {
 protected:
  temp_dir dir;
};

TEST_P(kovcfg_signal_proof, while_editing_leaves_the_terminal_and_kov_cfg_as_they_were) {
  const int sig = GetParam();
  ASSERT_NO_FATAL_FAILURE(no_core_files());
  ASSERT_NO_FATAL_FAILURE(write_record(
      dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "5"}));
  const std::string record = dir.read("kov.cfg");

  probed_run run(dir, {kovcfg_binary});
  ASSERT_TRUE(run.started());
  auto& screen = *run.session;
  ASSERT_TRUE(screen.wait_for_text("F1 to SAVE and EXIT")) << screen.screen_text();
  // Midway through an edit: one field changed, the cursor in the next.
  screen.send("7\r\r/tmp");
  ASSERT_TRUE(screen.wait_for_text("/tmp")) << screen.screen_text();
  ASSERT_EQ(::kill(run.program_pid(), sig), 0);

  EXPECT_EQ(run.finish(), signal_status(sig));
  EXPECT_EQ(run.after(), run.before()) << "stty -g before and after differ";
  EXPECT_EQ(dir.read("kov.cfg"), record);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kov.cfg"});
}

// SIGXFSZ does not end kovcfg (see below); the other five do.
INSTANTIATE_TEST_SUITE_P(kovcfg, kovcfg_signal_proof,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// F1 past a file size limit of 0 with SIGXFSZ at its default: the save fails with its reason
// instead of the signal ending kovcfg midway, the terminal is as it was and no temporary file is
// left beside kov.cfg.
TEST(kovcfg_file_size_limit, save_fails_with_its_reason_and_gives_the_terminal_back) {
  ASSERT_NO_FATAL_FAILURE(no_core_files());
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_record(
      dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "5"}));
  const std::string record = dir.read("kov.cfg");

  probed_run run(dir, {"/bin/sh", "-c", "trap - XFSZ; ulimit -f 0; exec \"$0\"", kovcfg_binary});
  ASSERT_TRUE(run.started());
  auto& screen = *run.session;
  ASSERT_TRUE(screen.wait_for_text("F1 to SAVE and EXIT")) << screen.screen_text();
  screen.send("7");
  screen.send("\033OP");

  EXPECT_EQ(run.finish(), "exit 1");
  EXPECT_EQ(run.after(), run.before()) << "stty -g before and after differ";
  screen.pump();
  EXPECT_NE(screen.raw_output().find("NEW DATA NOT SAVED: kov.cfg: File too large"),
            std::string::npos)
      << screen.screen_text();
  EXPECT_EQ(dir.read("kov.cfg"), record);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kov.cfg"});
}

}  // namespace
}  // namespace kov_proof
