// Job control: kov and kovcfg run as jobs of an interactive shell (sh -i, which leaves the
// terminal's mode as a stopped job left it, so a job that does not give the terminal back is
// seen) in a pseudo-terminal. A job that is stopped, continued in the background or moved out of
// the foreground by a command keeps working, ends on SIGTERM, SIGINT and SIGHUP, and never stops
// for touching the terminal from the background. The shell tells the job's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process_state.h"
#include "support/proof.h"

namespace kov_proof {
namespace {

using kov_e2e::vterm_session;

// A child of `parent` whose command name is `comm`, if one runs now.
std::optional<pid_t> child_of(pid_t parent, const std::string& comm) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = kov_e2e::read_file(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == parent) return std::stoi(name);
  }
  return std::nullopt;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = kov_e2e::read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == parent)
      found.push_back(std::stoi(name));
  }
  return found;
}

bool key_mode(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

// An interactive shell with job control on a pseudo-terminal; the program under test is its job,
// started directly so that the shell sees the program's own stops and status.
class job_shell {
 public:
  explicit job_shell(const temp_dir& work, args shell = {"sh", "-i"}) {
    kov_e2e::session_setup setup;
    setup.argv = std::move(shell);
    setup.work_dir = work.path();
    setup.env = {{"PS1", "$ "}, {"ENV", ""}};
    setup.env_unset = {"COMSPEC"};
    session = std::make_unique<vterm_session>(setup);
  }
  ~job_shell() {
    // A job lives in a process group of its own, which the session does not end.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  void type(const std::string& line) { session->send(line + "\r"); }

  // What the shell makes of `word` (e.g. "$?"), read from its output: the typed line echoes the
  // format, only the answer carries the number.
  std::string value_of(const std::string& word) {
    const std::string tag = "<" + std::to_string(++asked_) + ":";
    type("printf '<%s:%s>\\n' " + std::to_string(asked_) + " \"" + word + "\"");
    std::string answer;
    bool got = session->wait_until([&] {
      const std::string& raw = session->raw_output();
      auto at = raw.find(tag);
      if (at == std::string::npos) return false;
      auto end = raw.find(">", at);
      if (end == std::string::npos) return false;
      answer = raw.substr(at + tag.size(), end - at - tag.size());
      return true;
    });
    EXPECT_TRUE(got) << word << "\n" << session->screen_text();
    return answer;
  }

  // Starts `program` as a job (with " >log &" for a background one) and finds its process.
  bool start(const std::string& program, const std::string& how = "") {
    type("'" + program + "'" + how);
    const std::string comm = fs::path(program).filename().string();
    return kov_e2e::eventually([&] {
      auto pid = child_of(session->pid(), comm);
      if (pid) pid_ = *pid;
      return pid.has_value();
    });
  }
  pid_t pid() const { return pid_; }
  char state() const { return state_of(pid_); }
  // Waits until the job has stopped and the shell has told so, so that what is typed next reaches
  // the shell at its prompt.
  bool stopped() const {
    return kov_e2e::eventually([&] { return state() == 'T'; }) &&
           session->wait_for_output("Stopped");
  }
  // What a failed wait shows: the job's state, its children's, and the screen.
  std::string report() const {
    session->pump();
    std::string text = "state of the job " + std::to_string(pid_) + ": " + state() + "\n";
    const std::string proc = "/proc/" + std::to_string(pid_);
    for (const char* what : {"/status", "/wchan", "/stack"})
      text += kov_e2e::read_file(proc + what) + "\n";
    for (pid_t child : children_of(pid_)) {
      text += "child " + std::to_string(child) + ": " + state_of(child) + "\n";
      for (pid_t grandchild : children_of(child))
        text += "  its child " + std::to_string(grandchild) + ": " + state_of(grandchild) + "\n";
    }
    return text + session->screen_text();
  }
  // Waits until the job's process has ended (reaped by the shell, or waiting to be).
  bool ended() const {
    return kov_e2e::eventually([&] { return state() == 0 || state() == 'Z'; });
  }

  // Asks the shell for its jobs until it tells how the job ended: a shell that has not reaped
  // the ended process yet still lists it as stopped. A child of its own ending first makes the
  // shell collect every child that has ended (bash may hold back the report of a job that ended
  // while its kill builtin ran).
  bool reports_end(const char* notice) {
    for (int asked = 0; asked < 20; ++asked) {
      type("/bin/true; jobs");
      if (session->wait_for_output(notice, std::chrono::milliseconds(500))) return true;
    }
    return false;
  }

  std::unique_ptr<vterm_session> session;

 private:
  pid_t pid_ = -1;
  int asked_ = 0;
};

// A watch of inbox/*.trg every second.
void write_watch(const temp_dir& dir, args extra = {}) {
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  args fields = {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"};
  fields.insert(fields.end(), extra.begin(), extra.end());
  ASSERT_NO_FATAL_FAILURE(write_record(dir / "kov.cfg", fields));
}

// Starts the form as the shell's job and waits until it is drawn.
bool form_started(job_shell& shell) {
  return shell.start(kovcfg_binary) && shell.session->wait_for_text("F1 to SAVE and EXIT");
}

// The mode the shell gives its jobs, as `stty -g` shows it.
std::string job_mode(job_shell& shell) { return shell.value_of("$(stty -g)"); }

// fg brings the runner back with its key mode.
void fg_takes_the_keys(job_shell& shell) {
  shell.type("fg");
  EXPECT_TRUE(shell.session->wait_until([&] { return key_mode(shell.session->termios_now()); }))
      << "no key mode after fg";
}

// ESC ends the job in the foreground with status 0, leaving the terminal in the shell's `mode`.
void esc_ends_the_job(job_shell& shell, const std::string& mode) {
  shell.session->send("\033");
  ASSERT_TRUE(shell.ended()) << shell.session->screen_text();
  EXPECT_EQ(shell.value_of("$?"), "0");
  EXPECT_EQ(job_mode(shell), mode);
}

// Ctrl-Z gives the terminal back while the runner is stopped; fg takes the key mode again, and
// ESC still ends the runner.
TEST(kov_job, ctrl_z_then_fg) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir));
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(shell.start(kov_binary));
  ASSERT_TRUE(shell.session->wait_for_text(waiting + ".")) << shell.session->screen_text();
  ASSERT_TRUE(key_mode(shell.session->termios_now()));

  shell.session->send("\x1a");
  ASSERT_TRUE(shell.stopped()) << shell.report();
  EXPECT_EQ(job_mode(shell), mode) << "the stopped runner kept the terminal in its mode";

  fg_takes_the_keys(shell);
  esc_ends_the_job(shell, mode);
}

// A stopped job ends on the signals that end any program, once continued, without stopping again
// on its way out (SIGTTOU for setting the terminal's mode from the background). sh's kill leaves
// the continue to the user; bash's sends it along with SIGTERM and SIGHUP.
struct stopped_ending {
  const char* label;
  const char* kill_line;  // what the shell is told, %1 being the job
  const char* notice;     // how the shell reports the job's end by that signal
  args shell = {"sh", "-i"};
};

void PrintTo(const stopped_ending& c, std::ostream* os) { *os << c.label; }

const stopped_ending stopped_endings[] = {
    {"TERM", "kill %1; kill -CONT %1", "Terminated"},
    {"INT", "kill -INT %1; kill -CONT %1", "Interrupt"},
    {"HUP", "kill -HUP %1; kill -CONT %1", "Hangup"},
    {"TERM_bash", "kill %1", "Terminated", {"bash", "--norc", "--noprofile", "-i"}},
};

class kov_stopped_job : public ::testing::TestWithParam<stopped_ending> {};

TEST_P(kov_stopped_job, ends_by_the_signal) {
  const stopped_ending& c = GetParam();
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir));
  job_shell shell(dir, c.shell);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(shell.start(kov_binary));
  ASSERT_TRUE(shell.session->wait_for_text(waiting + ".")) << shell.session->screen_text();
  shell.session->send("\x1a");
  ASSERT_TRUE(shell.stopped()) << shell.report();

  shell.type(c.kill_line);
  ASSERT_TRUE(shell.ended()) << "state " << shell.state() << "\n" << shell.session->screen_text();
  EXPECT_TRUE(shell.reports_end(c.notice)) << shell.session->screen_text();
  EXPECT_EQ(job_mode(shell), mode);
}

INSTANTIATE_TEST_SUITE_P(kov, kov_stopped_job, ::testing::ValuesIn(stopped_endings),
                         [](const auto& p) { return std::string(p.param.label); });

class kovcfg_stopped_job : public ::testing::TestWithParam<stopped_ending> {};

// kovcfg reads Ctrl-Z as a key; SIGTSTP from outside stops it like any full-screen program.
TEST_P(kovcfg_stopped_job, ends_by_the_signal_and_leaves_kov_cfg) {
  const stopped_ending& c = GetParam();
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir));
  const std::string record = dir.read("kov.cfg");
  job_shell shell(dir, c.shell);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(form_started(shell)) << shell.session->screen_text();
  // Midway through an edit, the key taken before the stop.
  shell.session->send("7");
  ASSERT_TRUE(shell.session->wait_until([&] {
    auto at = shell.session->find_text("Detect Delay");
    return at && shell.session->row_text(at->row).ends_with("7");
  })) << shell.session->screen_text();
  ASSERT_EQ(::kill(-shell.pid(), SIGTSTP), 0);
  ASSERT_TRUE(shell.stopped()) << shell.report();
  EXPECT_EQ(job_mode(shell), mode) << "the stopped form kept the terminal in its mode";

  shell.type(c.kill_line);
  ASSERT_TRUE(shell.ended()) << "state " << shell.state() << "\n" << shell.session->screen_text();
  EXPECT_TRUE(shell.reports_end(c.notice)) << shell.session->screen_text();
  EXPECT_EQ(job_mode(shell), mode);
  EXPECT_EQ(dir.read("kov.cfg"), record);
  EXPECT_EQ(names_in(dir.path()).size(), 3u) << "kov.cfg, inbox and done only";
}

INSTANTIATE_TEST_SUITE_P(kovcfg, kovcfg_stopped_job, ::testing::ValuesIn(stopped_endings),
                         [](const auto& p) { return std::string(p.param.label); });

// Stopped and brought back with fg, the form takes the terminal again: raw keys, the form drawn
// anew, and the edit goes on where it was.
TEST(kovcfg_job, stop_then_fg_draws_the_form_again) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir));
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(form_started(shell)) << shell.session->screen_text();
  auto& screen = *shell.session;
  ASSERT_EQ(::kill(-shell.pid(), SIGTSTP), 0);
  ASSERT_TRUE(shell.stopped()) << shell.report();
  EXPECT_EQ(job_mode(shell), mode);
  shell.type("clear");
  ASSERT_TRUE(screen.wait_until([&] { return !screen.find_text("F1 to SAVE and EXIT"); }))
      << screen.screen_text();

  shell.type("fg");
  EXPECT_TRUE(screen.wait_for_text("F1 to SAVE and EXIT")) << "form not drawn again\n"
                                                           << screen.screen_text();
  EXPECT_TRUE(screen.wait_until([&] {
    const termios t = screen.termios_now();
    return key_mode(t) && (t.c_lflag & ISIG) == 0;
  })) << "no raw keys after fg";
  esc_ends_the_job(shell, mode);
}

// Whether `pid` waits in a write to its terminal (its output not read meanwhile).
bool blocked_in_write(pid_t pid) {
  const std::string call = kov_e2e::read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_write) + " ") && state_of(pid) == 'S';
}

// A stop sent while the form is being drawn stops it: the draw is held in its write (nobody reads
// the terminal) when SIGTSTP comes, and the form stops once its output flows again.
TEST(kovcfg_job, a_stop_sent_while_the_form_is_drawn_stops_it) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir));
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(form_started(shell)) << shell.session->screen_text();
  auto& screen = *shell.session;
  // Every resize draws the whole form again; unread, the draws fill the terminal's buffer.
  bool held = false;
  for (int resizes = 0; resizes < 400 && !held; ++resizes) {
    screen.resize(resizes % 2 == 0 ? 26 : 25, resizes % 2 == 0 ? 81 : 80);
    held = kov_e2e::eventually([&] { return blocked_in_write(shell.pid()); },
                               std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held) << "the form never waited in a write";
  ASSERT_EQ(::kill(-shell.pid(), SIGTSTP), 0);
  EXPECT_TRUE(screen.wait_until([&] { return shell.state() == 'T'; })) << shell.report();
  ASSERT_TRUE(shell.stopped()) << shell.report();

  shell.type("fg");
  EXPECT_TRUE(screen.wait_for_text("F1 to SAVE and EXIT")) << screen.screen_text();
  esc_ends_the_job(shell, mode);
}

// Started in the background with its output in a log, the runner keeps watching and running
// commands; its keys wait until it is brought to the foreground.
TEST(kov_job, runs_in_the_background_and_takes_keys_in_the_foreground) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(dir, {"--dos1", "mv -- %3 done/"}));
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(shell.start(kov_binary, " >log &"));
  dir.write("inbox/go.trg", "");
  EXPECT_TRUE(kov_e2e::eventually([&] { return dir.exists("done/go.trg"); }))
      << "state " << shell.state() << "\n"
      << dir.read("log");
  EXPECT_NE(shell.state(), 'T');
  // The shell still has the terminal in its own mode.
  EXPECT_EQ(job_mode(shell), mode);

  fg_takes_the_keys(shell);
  esc_ends_the_job(shell, mode);
}

// A command that takes the terminal's foreground for itself and does not give it back (an
// interactive shell that is killed) does not stop the runner: the next command runs, and ESC
// still ends it.
TEST(kov_job, command_that_takes_the_foreground_does_not_stop_the_sequence) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(
      write_watch(dir, {"--dos1", "mv -- %3 done/; bash --norc --noprofile -i -c 'kill -9 $$'",
                        "--dos2", "touch second"}));
  dir.write("inbox/go.trg", "");
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(shell.start(kov_binary));
  EXPECT_TRUE(kov_e2e::eventually([&] { return dir.exists("second"); }))
      << "state " << shell.state() << "\n"
      << shell.session->screen_text();
  ASSERT_TRUE(shell.session->wait_for_text(waiting)) << shell.session->screen_text();
  esc_ends_the_job(shell, mode);
}

// Stopped while a command runs and sent on in the background (ctrl-z, bg), the runner finishes
// its sequence there and leaves the terminal to the shell; fg gives it its keys again. The command
// waits in the open of a FIFO, inside its shell: a shell that forks while ctrl-z comes (a
// `sleep` loop) can have its child stopped before that child runs its program, and the shell then
// never stops, nor does the runner that waits for it.
TEST(kov_job, stopped_during_a_command_and_sent_to_the_background_goes_on_there) {
  temp_dir dir;
  ASSERT_NO_FATAL_FAILURE(write_watch(
      dir, {"--dos1", "mv -- %3 done/; touch running; read line <go", "--dos2", "touch second"}));
  ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  dir.write("inbox/go.trg", "");
  job_shell shell(dir);
  const std::string mode = job_mode(shell);
  ASSERT_TRUE(shell.start(kov_binary));
  ASSERT_TRUE(kov_e2e::eventually([&] { return dir.exists("running"); }))
      << shell.session->screen_text();
  shell.session->send("\x1a");
  ASSERT_TRUE(shell.stopped()) << shell.report();
  shell.type("bg");
  ASSERT_TRUE(kov_e2e::eventually([&] { return shell.state() != 'T'; }));

  // Opened and closed by a writer, the FIFO gives the command's read its end.
  EXPECT_TRUE(kov_e2e::eventually([&] {
    const int fd = ::open((dir / "go").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  })) << "the command never opened the FIFO";
  EXPECT_TRUE(kov_e2e::eventually([&] { return dir.exists("second"); }))
      << "state " << shell.state() << "\n"
      << shell.session->screen_text();
  EXPECT_NE(shell.state(), 'T');
  // The shell still has the terminal, in its own mode.
  EXPECT_EQ(job_mode(shell), mode);

  fg_takes_the_keys(shell);
  esc_ends_the_job(shell, mode);
}

}  // namespace
}  // namespace kov_proof
