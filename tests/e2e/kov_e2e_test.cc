// The real kov binary in a pseudo-terminal (and once with its output in a file), each test in a
// fresh directory with a kov.cfg written by kovrec, launches recorded by record_args.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/messages.h"
#include "support/recorded_args.h"
#include "support/vterm_session.h"

namespace kov_e2e {
namespace {

namespace fs = std::filesystem;
using args = std::vector<std::string>;

const std::string kov_binary = KOV_BINARY;
const std::string record_args = RECORD_ARGS_BINARY;

const std::string& banner_row = messages::banner_line;
const std::string& banner = messages::banner;
const std::string& waiting = messages::waiting;
const std::string& detected = messages::detected;
const std::string& creating = messages::creating;
const std::string& error_message = messages::error;

// Output as text: carriage returns (the terminal's line ends) and escape sequences dropped.
std::string plain_text(const std::string& raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') continue;
    if (c != '\033') {
      out += c;
      continue;
    }
    if (i + 1 >= raw.size()) break;
    char kind = raw[++i];
    if (kind == '[') {  // CSI: parameters, then one final byte
      while (i + 1 < raw.size() && !(raw[i + 1] >= 0x40 && raw[i + 1] <= 0x7e)) ++i;
      ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ST
      while (i + 1 < raw.size() && raw[i + 1] != '\a' && raw[i + 1] != '\033') ++i;
      ++i;
      if (i < raw.size() && raw[i] == '\033') ++i;
    } else if (kind == '(' || kind == ')') {
      ++i;
    }
  }
  return out;
}

// The terminal as it was, and so in its normal line mode again.
void expect_restored(const termios& before, const termios& after) {
  expect_modes_restored(before, after);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

class kov_run : public ::testing::Test {
 protected:
  void write_config(const args& fields) { write_record(dir / "kov.cfg", fields); }

  session_setup kov_session_setup(std::map<std::string, std::string> env = {}) {
    session_setup setup;
    setup.argv = {kov_binary};
    setup.work_dir = dir.path();
    env.emplace("RECORD_ARGS_FILE", records_path());
    setup.env = std::move(env);
    setup.env_unset = {"COMSPEC"};
    return setup;
  }

  std::unique_ptr<vterm_session> start(std::map<std::string, std::string> env = {}) {
    return std::make_unique<vterm_session>(kov_session_setup(std::move(env)));
  }

  std::string records_path() const { return (dir / "args.rec").string(); }
  std::vector<args> records() const { return read_recorded_args(records_path()); }
  bool records_at_least(std::size_t n) const { return records().size() >= n; }

  // Presses ESC and expects the runner to end with status 0 and the terminal as it was.
  void end_with_esc(vterm_session& kov) {
    kov.send("\033");
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value()) << "ESC did not end kov";
    EXPECT_FALSE(st->signaled) << "signal " << st->signal;
    EXPECT_EQ(st->code, 0);
    expect_restored(kov.termios_at_start(), kov.termios_now());
  }

  // What kov wrote after its banner, as text.
  static std::string after_banner(const vterm_session& kov) {
    std::string text = plain_text(kov.raw_output());
    std::size_t at = text.find(banner);
    return at == std::string::npos ? std::string() : text.substr(at + banner.size());
  }

  temp_dir dir;
};

// The zero-filled kov.cfg names no TARGET File: after the creation message kov says so in one
// line on the standard error and ends with status 1, instead of polling for nothing.
TEST_F(kov_run, missing_config_is_created_zero_filled_and_kov_ends_as_it_names_nothing) {
  auto kov = start();
  auto st = kov->wait_exit();
  ASSERT_TRUE(st.has_value()) << kov->screen_text();
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 1);
  std::string text = plain_text(kov->raw_output());
  EXPECT_EQ(text, creating + messages::kov_target_not_set);
  EXPECT_EQ(dir.read("kov.cfg"), std::string(884, '\0'));
  expect_restored(kov->termios_at_start(), kov->termios_now());
}

TEST_F(kov_run, banner_waiting_line_and_esc_restores_the_terminal) {
  fs::create_directory(dir / "inbox");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text(waiting + "..")) << kov->screen_text();
  EXPECT_FALSE(kov->raw_output().find(creating) != std::string::npos);

  for (int row = 0; row < 4; ++row) EXPECT_EQ(kov->row_text(row), "") << "row " << row;
  EXPECT_EQ(kov->row_text(4), banner_row);
  EXPECT_EQ(kov->row_text(5), "");
  EXPECT_EQ(kov->row_text(6), "");
  EXPECT_EQ(kov->find_text(waiting), (cursor_pos{7, 0}));
  std::string line = kov->row_text(7);
  EXPECT_EQ(line.find_first_not_of('.', waiting.size()), std::string::npos) << line;

  // While it waits, keys are read one by one without echo.
  termios running = kov->termios_now();
  EXPECT_FALSE(running.c_lflag & ICANON);
  EXPECT_FALSE(running.c_lflag & ECHO);
  end_with_esc(*kov);
}

// Keys typed before ESC are all taken at one look and dropped: ESC behind them ends kov at once,
// in the middle of a Detect Delay of ten minutes.
TEST_F(kov_run, esc_behind_other_keys_ends_it_at_once) {
  // Letters; arrow up (CSI), F1 (SS3) and F5 (CSI with a number).
  for (const std::string keys : {"ab", "\033[A\033OP\033[15~"}) {
    SCOPED_TRACE(keys.substr(1));
    fs::create_directories(dir / "inbox");
    write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "600"});
    auto kov = start();
    ASSERT_TRUE(kov->wait_for_text(waiting));
    kov->pump();
    std::size_t mark = kov->raw_output().size();
    kov->send(keys + "\033");
    auto st = kov->wait_exit();
    ASSERT_TRUE(st.has_value()) << "ESC behind " << keys.size() << " bytes did not end kov";
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(count_of(kov->raw_output().substr(mark), "."), 0u);
    expect_restored(kov->termios_at_start(), kov->termios_now());
  }
}

// The same in the Detect Delay of a directory kov does not watch.
TEST_F(kov_run, esc_behind_other_keys_ends_an_unwatched_pause_at_once) {
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "600"});
  auto kov = start({{"KOV_WATCH", "off"}});
  ASSERT_TRUE(kov->wait_for_text(waiting));
  kov->send("xyz\033");
  auto st = kov->wait_exit();
  ASSERT_TRUE(st.has_value()) << "ESC behind other keys did not end kov";
  EXPECT_EQ(st->code, 0);
}

// Ended in the middle of its dot line (by ESC or by a signal), kov ends that line, so the shell's
// prompt starts at the beginning of a line of its own.
TEST_F(kov_run, ending_in_the_dot_line_ends_that_line) {
  for (int sig : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig == 0 ? "ESC" : sigabbrev_np(sig));
    write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
    auto kov = start();
    ASSERT_TRUE(kov->wait_for_text(waiting + ".."));
    if (sig == 0)
      kov->send("\033");
    else
      kov->send_signal(sig);
    auto st = kov->wait_exit();
    ASSERT_TRUE(st.has_value());
    const std::string text = plain_text(kov->raw_output());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << text;
    EXPECT_EQ(text.find("\n\n", text.rfind(waiting)), std::string::npos) << "one line end only";
    EXPECT_EQ(kov->cursor().col, 0);
    expect_restored(kov->termios_at_start(), kov->termios_now());
  }
}

TEST_F(kov_run, lone_arrow_does_not_end_it) {
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text(waiting + "."));
  kov->send("\033[A");
  // Two more polls pass after the arrow, and the runner is still there.
  ASSERT_TRUE(kov->wait_for_text(waiting + "...."));
  EXPECT_FALSE(kov->exited());
  end_with_esc(*kov);
}

TEST_F(kov_run, detection_runs_the_commands_in_order_after_their_messages) {
  dir.write("inbox/go.trg", "");
  // clang-format off
  write_config({"--target-dir", "inbox", "--target", "go.trg", "--detect-delay", "1",
                "--enable-delay", "1", "--dos1", "echo one-%2", "--dos2", "echo two",
                "--enable", "/bin/echo three %2", "--dos4", "rm %3; echo four"});
  // clang-format on
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text("four"));
  ASSERT_TRUE(kov->wait_for_text(waiting + ".")) << kov->screen_text();

  // The direct launch gives echo its words after its name: echo shows only those.
  const std::vector<std::string> expected = {
      "Enabling File Detected....",
      "Beginning Execution Sequence.....",
      "",
      "Executing DOS 1 Command",
      "one-go.trg",
      "Executing DOS 2 Command",
      "two",
      "Executing ENABLE Commandline",
      "three go.trg",
      "Executing DOS 4 Command",
      "four",
  };
  auto row = kov->find_text(messages::detected_line);
  ASSERT_TRUE(row.has_value());
  // The first poll found the file: its line feed follows the banner directly.
  EXPECT_EQ(row->row, 8);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kov->row_text(row->row + static_cast<int>(i)), expected[i]) << "line " << i;
  }
  std::string last = kov->row_text(row->row + static_cast<int>(expected.size()));
  EXPECT_EQ(last.rfind(waiting, 0), 0u) << last;
  EXPECT_EQ(kov->raw_output().find(messages::dos3), std::string::npos);
  EXPECT_FALSE(dir.exists("inbox/go.trg"));
  end_with_esc(*kov);
}

// Files left in place: each poll takes the next file of the pass, one sequence per file; the poll
// after the last one ends the pass with a dot, and the next pass starts from the first again.
struct rotation_case {
  const char* label;
  std::vector<std::string> files;
};

void PrintTo(const rotation_case& c, std::ostream* os) { *os << c.label; }

class kov_rotation : public kov_run, public ::testing::WithParamInterface<rotation_case> {};

TEST_P(kov_rotation, one_file_per_poll_then_a_dot) {
  const auto& files = GetParam().files;
  for (const auto& f : files) dir.write("inbox/" + f, "");
  // clang-format off
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "0",
                "--dos1", record_args + " %2"});
  // clang-format on
  const std::size_t n = files.size();
  const std::size_t runs = 2 * n + 2;
  auto kov = start();
  ASSERT_TRUE(kov->wait_until([&] { return records_at_least(runs + 1); }));
  end_with_esc(*kov);

  std::vector<args> recs = records();
  ASSERT_GE(recs.size(), runs + 1);
  std::set<std::string> first_pass;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(recs[i].size(), 2u);
    first_pass.insert(recs[i][1]);
  }
  EXPECT_EQ(first_pass, std::set<std::string>(files.begin(), files.end()));
  for (std::size_t i = n; i < runs; ++i) EXPECT_EQ(recs[i], recs[i - n]) << "run " << i;

  // Between two detections: the command's message, a new waiting line, and a dot only after
  // the last file of a pass.
  std::string text = after_banner(*kov);
  std::vector<std::string> between;
  std::size_t at = text.find(detected);
  ASSERT_EQ(at, 0u) << "the first poll finds a file";
  while (at != std::string::npos && between.size() < runs) {
    std::size_t next = text.find(detected, at + detected.size());
    if (next == std::string::npos) break;
    between.push_back(text.substr(at + detected.size(), next - at - detected.size()));
    at = next;
  }
  ASSERT_EQ(between.size(), runs);
  for (std::size_t k = 0; k < runs; ++k) {
    std::string want = messages::dos1 + waiting + ((k + 1) % n == 0 ? "." : "");
    EXPECT_EQ(between[k], want) << "after detection " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(kov, kov_rotation,
                         ::testing::Values(rotation_case{"three_files",
                                                         {"x.trg", "y.trg", "z.trg"}},
                                           rotation_case{"single_file", {"go.trg"}}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(kov_run, variables_reach_a_program_through_the_interpreter_and_directly) {
  const std::string inbox = (dir / "inbox").string();
  dir.write("inbox/go.trg", "");
  // clang-format off
  write_config({"--target-dir", inbox, "--target", "go.trg", "--detect-delay", "1",
                "--dos1", record_args + " dos %1 %2 %3 %12 %2%2 +%Y 100% %x",
                "--dos2", "date +%Y > year.txt",
                "--enable", record_args + " enable %1 %2 %3 +%Y",
                "--dos4", "rm %3"});
  // clang-format on
  auto kov = start();
  ASSERT_TRUE(kov->wait_until([&] { return records_at_least(2); }));
  ASSERT_TRUE(kov->wait_for_text("Executing DOS 4 Command"));
  ASSERT_TRUE(kov->wait_for_text(waiting + "."));
  end_with_esc(*kov);

  std::vector<args> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const std::string path = inbox + "/go.trg";
  EXPECT_EQ(recs[0], (args{record_args, "dos", inbox, "go.trg", path, inbox + "2", "go.trggo.trg",
                           "+%Y", "100%", "%x"}));
  EXPECT_EQ(recs[1], (args{record_args, "enable", inbox, "go.trg", path, "+%Y"}));

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(dir.read("year.txt"), std::to_string(local.tm_year + 1900) + "\n");
}

TEST_F(kov_run, hostile_file_names_run_nothing_and_arrive_as_one_argument) {
  const std::vector<std::string> names = {"a;touch pwned.trg", "$(touch pwned2).trg",
                                          "it's a \"b\".trg", "*.trg", "`touch pwned3`.trg"};
  for (const auto& n : names) dir.write("inbox/" + n, "");
  const std::string inbox = (dir / "inbox").string();
  // clang-format off
  write_config({"--target-dir", inbox, "--target", "*.trg", "--detect-delay", "0",
                "--dos1", record_args + " dos %2 %3",
                "--enable", record_args + " enable %2 %3",
                "--dos4", "rm %3"});
  // clang-format on
  auto kov = start();
  ASSERT_TRUE(kov->wait_until([&] { return records_at_least(2 * names.size()); }));
  ASSERT_TRUE(kov->wait_until([&] { return kov_e2e::inbox_empty(dir / "inbox"); }))
      << "rm %3 did not remove every file";
  end_with_esc(*kov);

  std::vector<args> recs = records();
  ASSERT_EQ(recs.size(), 2 * names.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < recs.size(); i += 2) {
    ASSERT_EQ(recs[i].size(), 4u) << "dos run " << i / 2;
    const std::string& name = recs[i][2];
    EXPECT_EQ(recs[i], (args{record_args, "dos", name, inbox + "/" + name}));
    EXPECT_EQ(recs[i + 1], (args{record_args, "enable", name, inbox + "/" + name}));
    seen.insert(name);
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find("pwned"), std::string::npos) << entry.path();
  }
}

TEST_F(kov_run, interpreter_that_cannot_start_is_an_error_with_status_1) {
  dir.write("inbox/go.trg", "");
  // clang-format off
  write_config({"--target-dir", "inbox", "--target", "go.trg", "--dos1", "touch ran1",
                "--dos2", "touch ran2", "--enable", record_args + " enable"});
  // clang-format on
  auto kov = start({{"COMSPEC", (dir / "no-such-shell").string()}});
  auto st = kov->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(kov->find_text(messages::error_line).has_value()) << kov->screen_text();
  std::string text = after_banner(*kov);
  // The reason follows the error message, on standard error.
  EXPECT_EQ(text, detected + messages::dos1 + error_message +
                      "kov: cannot start the command interpreter " +
                      (dir / "no-such-shell").string() + ": No such file or directory\n");
  // The rest of the sequence is not run.
  EXPECT_FALSE(dir.exists("ran1"));
  EXPECT_FALSE(dir.exists("ran2"));
  EXPECT_TRUE(records().empty());
  expect_restored(kov->termios_at_start(), kov->termios_now());
}

TEST_F(kov_run, comspec_names_the_interpreter) {
  dir.write("inbox/go.trg", "");
  write_config({"--target-dir", "inbox", "--target", "go.trg", "--dos1", "echo %2 here"});
  auto kov = start({{"COMSPEC", record_args}});
  ASSERT_TRUE(kov->wait_until([&] { return records_at_least(1); }));
  ASSERT_TRUE(kov->wait_for_text(waiting));
  end_with_esc(*kov);
  EXPECT_EQ(records().front(), (args{record_args, "-c", "echo go.trg here"}));
}

// A launched command has the terminal in its normal mode, and ctrl-c typed meanwhile ends the
// command, not the runner; afterwards the runner reads keys again.
TEST_F(kov_run, command_gets_the_normal_terminal_and_ctrl_c_ends_only_the_command) {
  dir.write("inbox/go.trg", "");
  write_config(
      {"--target-dir", "inbox", "--target", "go.trg", "--detect-delay", "1", "--dos1",
       "rm %3; stty -a > modes.txt; echo $$ > group; echo sleeping; sleep 30; touch slept"});
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text("sleeping"));
  // The command runs in a process group of its own, led by its shell.
  const pid_t group = std::stoi(dir.read("group"));
  EXPECT_NE(group, kov->pid());
  std::string modes = dir.read("modes.txt");
  EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
  EXPECT_NE(modes.find(" echo "), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;

  // ctrl-c only once sleep runs: earlier, the shell would take it and still start sleep.
  ASSERT_TRUE(eventually([&] { return find_process(group, "sleep").has_value(); }));
  kov->send("\x03");
  ASSERT_TRUE(kov->wait_for_text(waiting + ".")) << kov->screen_text();
  EXPECT_FALSE(kov->exited());
  EXPECT_FALSE(dir.exists("slept"));
  EXPECT_FALSE(kov->termios_now().c_lflag & ICANON);
  end_with_esc(*kov);
}

// Keys typed during the Enable Delay are taken by kov, which looks for ESC among them, and
// dropped: the command that starts after the delay reads nothing of them.
TEST_F(kov_run, keys_typed_during_the_enable_delay_never_reach_the_command) {
  dir.write("inbox/go.trg", "");
  write_config({"--target-dir", "inbox", "--target", "go.trg", "--detect-delay", "1",
                "--enable-delay", "2", "--dos1",
                "rm %3; bash -c 'read -t 1 line; echo \"got=$line\" > got'"});
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text("Beginning Execution Sequence")) << kov->screen_text();
  kov->send("typed\r");
  ASSERT_TRUE(eventually([&] { return dir.read("got") == "got=\n"; })) << dir.read("got");
  ASSERT_TRUE(kov->wait_for_text(waiting)) << kov->screen_text();
  end_with_esc(*kov);
}

TEST_F(kov_run, redirected_output_keeps_messages_before_command_output_without_escapes) {
  dir.write("inbox/go.trg", "");
  // clang-format off
  write_config({"--target-dir", "inbox", "--target", "go.trg", "--detect-delay", "1",
                "--dos1", "echo out-one", "--dos2", "echo out-two",
                "--enable", "/bin/echo out-enable", "--dos4", "rm %3"});
  // clang-format on
  plain_setup setup;
  setup.launch = kov_session_setup();
  setup.stdout_path = dir / "kov.out";
  setup.stderr_path = dir / "kov.out";
  plain_process kov(setup);
  ASSERT_TRUE(eventually([&] {
    return dir.read("kov.out").find(messages::dos4) != std::string::npos &&
           !dir.exists("inbox/go.trg");
  }));
  kov.send_signal(SIGTERM);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled) << "exit code " << st->code;
  EXPECT_EQ(st->signal, SIGTERM);

  std::string out = dir.read("kov.out");
  EXPECT_EQ(out.find('\033'), std::string::npos);
  const std::string expected = banner + detected + messages::dos1 + "out-one\n" + messages::dos2 +
                               "out-two\n" + messages::enable + "out-enable\n" + messages::dos4;
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // Whatever came after is only the status line, never anything else.
  std::string rest = out.substr(std::min(out.size(), expected.size()));
  EXPECT_TRUE(rest.empty() || rest.rfind(waiting, 0) == 0) << rest;
}

class kov_signal : public kov_run, public ::testing::WithParamInterface<int> {};

TEST_P(kov_signal, while_waiting_restores_the_terminal_and_ends_by_the_signal) {
  const int sig = GetParam();
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
  auto kov = start();
  ASSERT_TRUE(kov->wait_for_text(waiting + "."));
  ASSERT_FALSE(kov->termios_now().c_lflag & ICANON);
  kov->send_signal(sig);
  auto st = kov->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled) << "exit code " << st->code;
  EXPECT_EQ(st->signal, sig);
  expect_restored(kov->termios_at_start(), kov->termios_now());
}

INSTANTIATE_TEST_SUITE_P(kov, kov_signal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

class kov_option : public kov_run, public ::testing::WithParamInterface<const char*> {};

TEST_P(kov_option, answers_and_leaves_no_config) {
  plain_setup setup;
  setup.launch = kov_session_setup();
  setup.launch.argv.push_back(GetParam());
  setup.stdout_path = dir / "kov.out";
  plain_process kov(setup);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(dir.exists("kov.cfg"));
  std::string out = dir.read("kov.out");
  EXPECT_NE(out.find(std::string(GetParam()) == "--version" ? "1.0" : "kov.cfg"), std::string::npos)
      << out;
  EXPECT_EQ(out.find(creating), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(kov, kov_option, ::testing::Values("--help", "--version"),
                         [](const auto& p) { return std::string(p.param + 2); });

}  // namespace
}  // namespace kov_e2e
