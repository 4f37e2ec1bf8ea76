#include "platform/posix/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/launch_testing.h"
#include "support/recorded_args.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using args = std::vector<std::string>;
using test_support::direct;
using test_support::exited;
using test_support::killed_by;
using test_support::not_started;
using test_support::through_interpreter;

// Sets an environment variable for one test and puts the old value back.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means the variable is absent for the scope, which is not the same as being set
    // to an empty string.
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An empty old_ records that the variable did not exist, so it is removed again rather than set
  // to "".
  ~scoped_env() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  // A copy would put the old value back a second time, when its own lifetime ended.
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so a child that wrote nothing shows up as
// a failed comparison.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class process : public testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path().string();
    record = dir + "/args";
    record_env.emplace("RECORD_ARGS_FILE", record.c_str());
  }
  void TearDown() override { record_env.reset(); }

  test_support::temp_dir tmp;
  std::string dir, record;
  // Optional because the value depends on the directory's path, which SetUp works out first.
  std::optional<scoped_env> record_env;
};

// Every argument of the plan is passed as it stands, an empty one too (the expansion ends the
// list before a value that expanded to nothing); an empty list still passes the program's name.
TEST_F(process, spawn_passes_every_argument_as_it_stands) {
  const std::string prog = RECORD_ARGS_BINARY;
  const struct {
    args list;
    args argv;
  } cases[] = {
      {{prog, prog, "one", "two words"}, {prog, prog, "one", "two words"}},
      {{prog, prog, "", "after"}, {prog, prog, "", "after"}},
      {{"own name", "x;y", "$(z)", "*"}, {"own name", "x;y", "$(z)", "*"}},
      {{}, {prog}},
  };
  for (const auto& c : cases) EXPECT_EQ(posix::launch(direct(prog, c.list), nullptr), exited(0));
  auto runs = read_recorded_args(record);
  ASSERT_EQ(runs.size(), std::size(cases));
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], cases[i].argv) << "case " << i;
}

TEST_F(process, spawn_finds_name_along_path_only) {
  const fs::path prog = RECORD_ARGS_BINARY;
  {
    scoped_env path("PATH", ("/nonexistent:" + prog.parent_path().string()).c_str());
    EXPECT_EQ(posix::launch(direct("record_args", {"record_args", "found"}), nullptr), exited(0));
  }
  {
    // Not along PATH: the current directory is not searched, and no extension is tried.
    scoped_env path("PATH", "/nonexistent");
    std::string old = fs::current_path();
    fs::current_path(prog.parent_path());
    const platform::launch_end here =
        posix::launch(direct("record_args", {"record_args"}), nullptr);
    fs::current_path(old);
    EXPECT_EQ(here, not_started(ENOENT));
  }
  auto runs = read_recorded_args(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (args{"record_args", "found"}));
}

TEST_F(process, spawn_reports_exit_code_or_failure) {
  EXPECT_EQ(posix::launch(direct("sh", {"sh", "-c", "exit 7"}), nullptr), exited(7));
  EXPECT_EQ(posix::launch(direct("/bin/sh", {"sh", "-c", "kill -TERM $$"}), nullptr),
            killed_by(SIGTERM));
  EXPECT_EQ(posix::launch(direct("no-such-program-kov", {"no-such-program-kov"}), nullptr),
            not_started(ENOENT));
  EXPECT_EQ(posix::launch(direct(dir + "/missing", {"missing"}), nullptr), not_started(ENOENT));
  EXPECT_EQ(posix::launch(direct("", {}), nullptr), not_started(ENOENT));
  std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
  EXPECT_EQ(posix::launch(direct(dir + "/not-executable", {"x"}), nullptr), not_started(EACCES));
}

// Each program runs in a process group of its own, which it leads, so that the runner can end
// it with everything it started.
TEST_F(process, program_runs_in_its_own_process_group) {
  const std::string out = dir + "/ids";
  const std::string line = "set -- $(cat /proc/$$/stat); echo $1 $5 > " + out;
  EXPECT_EQ(posix::launch(direct("sh", {"sh", "-c", line}), nullptr), exited(0));
  std::istringstream ids(read_all(out));
  pid_t pid = 0, group = 0;
  ASSERT_TRUE(ids >> pid >> group) << read_all(out);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, getpgrp());

  scoped_env comspec("COMSPEC", nullptr);
  fs::remove(out);
  EXPECT_EQ(posix::launch(through_interpreter(line), nullptr), exited(0));
  std::istringstream again(read_all(out));
  ASSERT_TRUE(again >> pid >> group) << read_all(out);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, getpgrp());
}

// An executable file without "#!" runs through /bin/sh, as execvp does: by a path and along
// PATH, with the same arguments; $0 is the file found.
TEST_F(process, script_without_hash_bang_runs_through_sh) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  const std::string script = bin + "/plain-script";
  std::ofstream(script) << "printf '%s|' \"$0\" \"$@\" >> " << dir << "/ran\n";
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_EQ(posix::launch(direct(script, {"plain-script", "a b", "c"}), nullptr), exited(0));
  {
    scoped_env path("PATH", ("/nonexistent:" + bin).c_str());
    EXPECT_EQ(posix::launch(direct("plain-script", {"plain-script", "d"}), nullptr), exited(0));
  }
  EXPECT_EQ(read_all(dir + "/ran"), script + "|a b|c|" + bin + "/plain-script|d|");
}

// Why the interpreter could not be started, for the message that ends the runner.
TEST_F(process, system_tells_why_the_interpreter_did_not_start) {
  {
    scoped_env comspec("COMSPEC", (dir + "/no-shell").c_str());
    EXPECT_EQ(posix::launch(through_interpreter("true"), nullptr), not_started(ENOENT));
  }
  {
    std::ofstream(dir + "/not-executable") << "#!/bin/sh\n";
    scoped_env comspec("COMSPEC", (dir + "/not-executable").c_str());
    EXPECT_EQ(posix::launch(through_interpreter("true"), nullptr), not_started(EACCES));
  }
  scoped_env comspec("COMSPEC", nullptr);
  EXPECT_EQ(posix::launch(through_interpreter("exit 3"), nullptr), exited(3));
}

TEST_F(process, system_runs_interpreter_with_dash_c) {
  scoped_env comspec("COMSPEC", RECORD_ARGS_BINARY);
  const std::string line = "COPY /in/GO.TRG /done 'a b' $(x)";
  EXPECT_EQ(posix::launch(through_interpreter(line), nullptr), exited(0));
  auto runs = read_recorded_args(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (args{RECORD_ARGS_BINARY, "-c", line}));
}

TEST_F(process, system_interpreter_choice) {
  const std::string out = dir + "/out";
  const std::string line = "echo ran > " + out;
  const struct {
    const char* what;
    std::optional<std::string> comspec;
    bool ran;
  } cases[] = {
      {"unset: /bin/sh", std::nullopt, true},   {"empty: /bin/sh", "", true},
      {"a real shell", "/bin/bash", true},      {"missing program", dir + "/no-shell", false},
      {"not searched along PATH", "sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    scoped_env comspec("COMSPEC", c.comspec ? c.comspec->c_str() : nullptr);
    const platform::launch_end end = posix::launch(through_interpreter(line), nullptr);
    EXPECT_EQ(end, c.ran ? exited(0) : not_started(ENOENT));
    EXPECT_EQ(fs::exists(out), c.ran);
  }
}

// The interpreter ran, whatever the command reported: started, with how it ended.
TEST_F(process, failing_command_still_started) {
  scoped_env comspec("COMSPEC", nullptr);
  EXPECT_EQ(posix::launch(through_interpreter("exit 3"), nullptr), exited(3));
  EXPECT_EQ(posix::launch(through_interpreter("no-such-command-kov 2>/dev/null"), nullptr),
            exited(127));
  EXPECT_EQ(posix::launch(through_interpreter("kill -KILL $$"), nullptr), killed_by(SIGKILL));
}

TEST_F(process, no_length_limit_and_environment_passed) {
  scoped_env comspec("COMSPEC", nullptr);
  scoped_env value("KOV_TEST_VALUE", "from the runner");
  const std::string out = dir + "/out";
  const std::string word(10000, 'x');
  EXPECT_EQ(
      posix::launch(through_interpreter("printf '%s %s' " + word + " \"$KOV_TEST_VALUE\" > " + out),
                    nullptr),
      exited(0));
  EXPECT_EQ(read_all(out), word + " from the runner");
}

// Bits of SIGINT and SIGQUIT in a /proc status mask line such as "SigIgn:\t0000000000000006".
unsigned long long status_mask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  // The text after the colon is read as hexadecimal, and stoull skips the tab. The example line
  // gives 6, which is bits 1 and 2, for signals 2 and 3.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  ADD_FAILURE() << key << " missing";
  // All bits set, so the callers' checks for zero fail too.
  return ~0ull;
}

// volatile sig_atomic_t is a type a signal handler may store to; it is global because a lambda
// used as a handler cannot capture.
volatile sig_atomic_t runner_signalled = 0;

// The runner ignores ctrl-c while a child runs, but the child gets it in its default state and
// nothing blocked; afterwards the runner's own handling is back.
TEST_F(process, child_signals_default_and_runner_restored) {
  scoped_env comspec("COMSPEC", nullptr);
  struct sigaction mine {};
  mine.sa_handler = [](int) { runner_signalled = 1; };
  sigemptyset(&mine.sa_mask);
  struct sigaction old_int {
  }, old_quit{};
  sigaction(SIGINT, &mine, &old_int);
  sigaction(SIGQUIT, &mine, &old_quit);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const std::string out = dir + "/status";
  runner_signalled = 0;
  EXPECT_EQ(posix::launch(through_interpreter("cat /proc/self/status > " + out +
                                              "; kill -INT $PPID; kill -QUIT $PPID"),
                          nullptr),
            exited(0));
  EXPECT_EQ(runner_signalled, 0);

  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  sigaction(SIGQUIT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, mine.sa_handler);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);

  std::string status = read_all(out);
  const unsigned long long int_quit = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
  EXPECT_EQ(status_mask(status, "SigIgn") & int_quit, 0u);
  EXPECT_EQ(status_mask(status, "SigBlk"), 0u);
}

}  // namespace
