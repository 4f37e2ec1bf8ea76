// kov run as a service would run it: the real binary, its output in files (or a terminal where
// keys matter), each test in a fresh directory with a kov.cfg written by kovrec. The settle time,
// the command line, the log, paths under the TARGET Directory and a directory that cannot be
// read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/linux/claim.h"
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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A log line: its time stamp, then the event.
const std::regex log_line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (.*))");

// The events of a log, without their times; every line must carry one.
std::vector<std::string> events_of(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(log)) {
    std::smatch m;
    if (!std::regex_match(line, m, log_line)) {
      ADD_FAILURE() << "not a log line: " << line;
      continue;
    }
    out.push_back(m[2]);
  }
  return out;
}

class kov_service : public ::testing::Test {
 protected:
  void write_config(const args& fields, const fs::path& at = {}) {
    write_record((at.empty() ? dir.path() : at) / "kov.cfg", fields);
  }

  // kov with `extra` arguments, its output and errors in files outside the inbox.
  plain_setup kov_setup(const args& extra = {}) {
    plain_setup setup;
    setup.launch.argv = {kov_binary};
    setup.launch.argv.insert(setup.launch.argv.end(), extra.begin(), extra.end());
    setup.launch.work_dir = dir.path();
    setup.launch.env = {{"RECORD_ARGS_FILE", (dir / "args.rec").string()}};
    setup.launch.env_unset = {"COMSPEC"};
    setup.stdout_path = out_dir / "kov.out";
    setup.stderr_path = out_dir / "kov.err";
    return setup;
  }
  std::string out() const { return out_dir.read("kov.out"); }
  void clear_output() const {
    fs::remove(out_dir / "kov.out");
    fs::remove(out_dir / "kov.err");
  }
  std::string err() const { return out_dir.read("kov.err"); }
  std::vector<args> records() const { return read_recorded_args((dir / "args.rec").string()); }
  // Another user appending to inbox/a.trg twice a second, for as long as it is not killed.
  plain_setup appender_to_a_trg() const {
    plain_setup setup;
    setup.launch.argv = {"/bin/sh", "-c", "while :; do echo x >> inbox/a.trg; sleep 0.5; done"};
    setup.launch.work_dir = dir.path();
    return setup;
  }

  // Ends a plain run with SIGTERM and expects it to end by that signal.
  static void end_with_sigterm(plain_process& kov) {
    kov.send_signal(SIGTERM);
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->signaled) << "exit " << st->code;
    EXPECT_EQ(st->signal, SIGTERM);
  }

  temp_dir dir;
  temp_dir out_dir;
};

// A file still being written when it is found: with an Enable Delay, the sequence waits until
// the file held still for a whole delay, so the command sees all of it.
TEST_F(kov_service, a_file_still_being_written_is_taken_only_once_it_holds_still) {
  fs::create_directories(dir / "inbox");
  write_config({"--target-dir", "inbox", "--target", "*.dat", "--detect-delay", "1",
                "--enable-delay", "2", "--dos1", "cat %3 > got.txt; rm %3"});
  // The writer appends a line every 0.3 s for about 5 s: longer than two delays.
  const std::string script =
      "i=0; while [ $i -lt 16 ]; do echo line$i >> inbox/a.dat; i=$((i+1)); sleep 0.3; done; "
      "touch writer.done";
  std::string whole;
  for (int i = 0; i < 16; ++i) whole += "line" + std::to_string(i) + "\n";

  plain_setup writer_setup;
  writer_setup.launch.argv = {"/bin/sh", "-c", script};
  writer_setup.launch.work_dir = dir.path();
  plain_process kov(kov_setup());
  // The writer starts once kov polls, so the file is found while it grows.
  ASSERT_TRUE(eventually([&] { return out().find(messages::waiting) != std::string::npos; }));
  plain_process writer(writer_setup);
  ASSERT_TRUE(eventually([&] { return dir.exists("got.txt") && !dir.exists("inbox/a.dat"); },
                         std::chrono::seconds(30)))
      << out();
  EXPECT_TRUE(dir.exists("writer.done")) << "the sequence ran while the file was written";
  EXPECT_EQ(dir.read("got.txt"), whole);
  // One run, however long the waits (a detection that gave up on the file ran nothing).
  EXPECT_EQ(count_of(out(), messages::dos1), 1u) << out();
  auto wst = writer.wait_exit();
  ASSERT_TRUE(wst.has_value());
  end_with_sigterm(kov);
}

// A file that never holds still does not hold the inbox: it is passed over after three Enable
// Delays in each pass, said in the log, and the other files run meanwhile; it is never acted on.
TEST_F(kov_service, a_file_that_keeps_changing_is_passed_over_and_the_others_run) {
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  dir.write("inbox/a.trg", "");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1",
                "--enable-delay", "2", "--dos1", "mv %3 done/"});
  plain_process writer(appender_to_a_trg());
  plain_process kov(kov_setup({"--log", (out_dir / "kov.log").string()}));
  // b.trg comes once kov waits on a.trg, so a.trg is the file that holds the pass.
  ASSERT_TRUE(eventually([&] {
    return out_dir.read("kov.log").find("detected \"inbox/a.trg\"") != std::string::npos;
  }));
  dir.write("inbox/b.trg", "");
  ASSERT_TRUE(eventually([&] { return dir.exists("done/b.trg"); }, std::chrono::seconds(30)))
      << out_dir.read("kov.log");
  const std::string passed =
      "passed over \"inbox/a.trg\": still changing after 3 Enable Delays; looked at again in the "
      "next pass";
  EXPECT_GE(count_of(out_dir.read("kov.log"), passed), 1u) << out_dir.read("kov.log");
  EXPECT_EQ(count_of(out_dir.read("kov.log"), "mv inbox/a.trg"), 0u) << out_dir.read("kov.log");
  EXPECT_TRUE(dir.exists("inbox/a.trg"));
  writer.send_signal(SIGKILL);
  end_with_sigterm(kov);
}

// A file rewritten in place during the Enable Delay with its size and modification time as they
// were is still seen to change (its change time moved): the commands wait another delay.
TEST_F(kov_service, a_same_size_rewrite_with_the_old_time_put_back_counts_as_a_change) {
  fs::create_directories(dir / "inbox");
  dir.write("inbox/a.trg", "aaaa");
  struct stat before {};
  ASSERT_EQ(::stat((dir / "inbox/a.trg").c_str(), &before), 0);
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1",
                "--enable-delay", "3", "--dos1", "cat %3 > got.txt; rm %3"});
  plain_process kov(kov_setup({"--log", (out_dir / "kov.log").string()}));
  ASSERT_TRUE(eventually([&] {
    return out_dir.read("kov.log").find("detected \"inbox/a.trg\"") != std::string::npos;
  }));
  dir.write("inbox/a.trg", "bbbb");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "inbox/a.trg").c_str(), times, 0), 0);
  ASSERT_TRUE(eventually([&] { return dir.exists("got.txt") && !dir.exists("inbox/a.trg"); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(dir.read("got.txt"), "bbbb");
  EXPECT_EQ(count_of(out_dir.read("kov.log"),
                     "\"inbox/a.trg\" changed during the Enable Delay; waiting 3 s more"),
            1u)
      << out_dir.read("kov.log");
  end_with_sigterm(kov);
}

// ESC ends kov in a settle wait as anywhere else: at once, with nothing run.
TEST_F(kov_service, esc_ends_kov_in_a_settle_wait) {
  fs::create_directories(dir / "inbox");
  dir.write("inbox/a.trg", "");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1",
                "--enable-delay", "60", "--dos1", "touch ran"});
  plain_process writer(appender_to_a_trg());
  vterm_session kov(kov_setup({"--log", (out_dir / "kov.log").string()}).launch);
  // In the first of the settle waits, a minute long, behind another key.
  ASSERT_TRUE(kov.wait_for_text(messages::detected_line));
  kov.send("q\033");
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value()) << "ESC in the Enable Delay did not end kov";
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0);
  EXPECT_FALSE(dir.exists("ran"));
  EXPECT_EQ(events_of(out_dir.read("kov.log")).back(), "end: ESC, status 0");
  expect_modes_restored(kov.termios_at_start(), kov.termios_now());
  writer.send_signal(SIGKILL);
}

// -C DIR runs in DIR; the log is taken from there too and tells each event with its time.
TEST_F(kov_service, runs_in_the_directory_of_minus_c_and_logs_each_event) {
  const fs::path run = dir / "run";
  fs::create_directories(run / "inbox");
  dir.write("run/inbox/a.trg", "");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1",
                "mv %3 missing-dir/", "--dos2", "rm %3"},
               run);
  session_setup setup = kov_setup({"-C", "run", "--log", "kov.log"}).launch;
  vterm_session kov(setup);
  ASSERT_TRUE(kov.wait_for_text(messages::waiting + ".")) << kov.screen_text();
  ASSERT_FALSE(dir.exists("run/inbox/a.trg"));
  kov.send("\033");
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);

  EXPECT_FALSE(dir.exists("kov.cfg"));
  EXPECT_FALSE(dir.exists("kov.log"));
  std::vector<std::string> events = events_of(dir.read("run/kov.log"));
  ASSERT_EQ(events.size(), 7u) << dir.read("run/kov.log");
  EXPECT_EQ(events[0].rfind("start target_dir=\"inbox\" target=\"*.trg\" dos1=\"mv %3 "
                            "missing-dir/\" dos2=\"rm %3\"",
                            0),
            0u)
      << events[0];
  EXPECT_EQ(events[1], "detected \"inbox/a.trg\"");
  EXPECT_EQ(events[2], "DOS 1 starts \"mv inbox/a.trg missing-dir/\"");
  // mv failed: the interpreter ran, so the screen says nothing, but the log tells.
  EXPECT_EQ(events[3], "DOS 1 ended with exit status 1");
  EXPECT_EQ(events[4], "DOS 2 starts \"rm inbox/a.trg\"");
  EXPECT_EQ(events[5], "DOS 2 ended with exit status 0");
  EXPECT_EQ(events[6], "end: ESC, status 0");
  // The screen text carries none of it.
  EXPECT_EQ(kov.raw_output().find("detected"), std::string::npos);
}

TEST_F(kov_service, the_log_tells_a_file_another_runner_holds_and_the_signal_that_ended_it) {
  fs::create_directories(dir / "inbox");
  dir.write("inbox/held.trg", "");
  write_config(
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1", "rm %3"});
  // This test holds the file as another runner would.
  platform::posix::file_claim claim;
  int dir_fd = ::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  ASSERT_TRUE(claim.take(dir_fd, "held.trg"));
  ASSERT_TRUE(claim.held());
  ::close(dir_fd);

  plain_process kov(kov_setup({"--log", (out_dir / "kov.log").string()}));
  // Passed over on every poll, told once: wait for a few polls' dots (written out at each
  // pause).
  ASSERT_TRUE(eventually([&] { return count_of(out(), ".") >= 3; })) << out();
  const std::string held = "passed over \"inbox/held.trg\": another runner holds it";
  EXPECT_EQ(count_of(out_dir.read("kov.log"), held), 1u) << out_dir.read("kov.log");
  EXPECT_TRUE(dir.exists("inbox/held.trg"));
  // Let go: the file's sequence runs.
  claim.release();
  ASSERT_TRUE(eventually([&] { return !dir.exists("inbox/held.trg"); }));
  ASSERT_TRUE(eventually(
      [&] { return count_of(out_dir.read("kov.log"), "DOS 1 ended with exit status 0") == 1; }));
  end_with_sigterm(kov);
  std::vector<std::string> events = events_of(out_dir.read("kov.log"));
  ASSERT_EQ(events.size(), 6u) << out_dir.read("kov.log");
  EXPECT_EQ(events[1], held);
  EXPECT_EQ(events[2], "detected \"inbox/held.trg\"");
  EXPECT_EQ(events[3], "DOS 1 starts \"rm inbox/held.trg\"");
  EXPECT_EQ(events[5], "end: signal SIGTERM");
  EXPECT_EQ(err(), "");
}

TEST_F(kov_service, log_to_standard_error_keeps_the_screen_text_on_standard_output) {
  fs::create_directories(dir / "inbox");
  dir.write("inbox/a.trg", "");
  write_config(
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1", "rm %3"});
  plain_process kov(kov_setup({"--log", "-"}));
  ASSERT_TRUE(eventually([&] { return count_of(err(), "ended with exit status 0") == 1; }));
  end_with_sigterm(kov);
  EXPECT_EQ(
      out().substr(0, messages::banner.size() + messages::detected.size() + messages::dos1.size()),
      messages::banner + messages::detected + messages::dos1);
  std::vector<std::string> events = events_of(err());
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[1], "detected \"inbox/a.trg\"");
  EXPECT_EQ(events.back(), "end: signal SIGTERM");
}

// JOURNAL_STREAM as systemd sets it: the device and inode of the stream it connected.
std::string journal_stream_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Whether a journal listens on its own socket here: kov's lines then go there as entries, and
// the stream (these tests' subject) has none of them.
bool journal_socket_here() { return fs::exists("/run/systemd/journal/socket"); }

// With its standard error the journal's stream (and no journal socket to take entries),
// `--log -` leaves the time to the journal and marks each line with the priority the journal
// reads: errors, files passed over, the rest. A directory that cannot be read is said there
// once, by the log's line.
TEST_F(kov_service, the_log_into_the_journal_carries_priorities_and_no_time) {
  if (journal_socket_here()) GTEST_SKIP() << "the journal's socket takes kov's lines here";
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1",
                "rm %3", "--enable", "/nonexistent/program %2"});
  plain_setup setup = kov_setup({"--log", "-"});
  out_dir.write("kov.err", "");
  setup.launch.env["JOURNAL_STREAM"] = journal_stream_of(out_dir / "kov.err");
  plain_process kov(setup);
  ASSERT_TRUE(eventually([&] { return count_of(err(), "cannot read the directory") >= 1; }))
      << err();
  // The inbox arrives with a file another runner holds, so the claim is there before kov looks.
  fs::create_directories(dir / "staging");
  dir.write("staging/held.trg", "");
  platform::posix::file_claim claim;
  int dir_fd = ::open((dir / "staging").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  ASSERT_TRUE(claim.take(dir_fd, "held.trg"));
  ::close(dir_fd);
  fs::rename(dir / "staging", dir / "inbox");
  ASSERT_TRUE(eventually([&] { return count_of(err(), "passed over") == 1; })) << err();
  claim.release();
  ASSERT_TRUE(eventually([&] { return count_of(err(), "could not be started") == 1; })) << err();
  end_with_sigterm(kov);

  const std::vector<std::string> lines = lines_of(err());
  // The first line is the start with the settings, told at the lowest priority.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("<6>start target_dir=\"inbox\" target=\"*.trg\"", 0), 0u) << lines[0];
  const std::vector<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "<3>cannot read the directory \"inbox\": No such file or directory",
                      "<5>passed over \"inbox/held.trg\": another runner holds it",
                      "<6>the directory \"inbox\" can be read again",
                      "<6>detected \"inbox/held.trg\"",
                      "<6>DOS 1 starts \"rm inbox/held.trg\"",
                      "<6>DOS 1 ended with exit status 0",
                      "<6>ENABLE starts \"/nonexistent/program\" \"held.trg\"",
                      "<3>ENABLE could not be started: No such file or directory",
                      "<6>end: signal SIGTERM",
                  }))
      << err();
}

// An ending error is an error in the journal too.
TEST_F(kov_service, an_interpreter_that_cannot_start_ends_with_an_error_in_the_journal) {
  if (journal_socket_here()) GTEST_SKIP() << "the journal's socket takes kov's lines here";
  fs::create_directories(dir / "inbox");
  dir.write("inbox/a.trg", "");
  write_config(
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1", "rm %3"});
  plain_setup setup = kov_setup({"--log", "-"});
  out_dir.write("kov.err", "");
  setup.launch.env = {{"JOURNAL_STREAM", journal_stream_of(out_dir / "kov.err")},
                      {"COMSPEC", "/nonexistent/sh"}};
  setup.launch.env_unset.clear();
  plain_process kov(setup);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  // The log's lines, without the message on the standard error that says the same.
  std::vector<std::string> lines = lines_of(err());
  std::erase_if(lines, [](const std::string& line) { return line.rfind("kov: ", 0) == 0; });
  ASSERT_GE(lines.size(), 2u) << err();
  EXPECT_EQ(lines[lines.size() - 2], "<3>DOS 1 could not be started: No such file or directory")
      << err();
  EXPECT_EQ(lines.back(), "<3>end: ERROR executing requested command, status 1") << err();
}

// JOURNAL_STREAM names the stream systemd connected, which may be standard output alone; a log
// on anything else keeps its times.
TEST_F(kov_service, a_log_that_is_not_the_journal_stream_keeps_its_times) {
  fs::create_directories(dir / "inbox");
  dir.write("inbox/a.trg", "");
  write_config(
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1", "rm %3"});
  out_dir.write("kov.out", "");
  out_dir.write("kov.log", "");
  const struct {
    args argv;
    std::string log;
  } cases[] = {
      {{"--log", "-"}, "kov.err"},
      {{"--log", (out_dir / "kov.log").string()}, "kov.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    dir.write("inbox/a.trg", "");
    plain_setup setup = kov_setup(c.argv);
    setup.launch.env["JOURNAL_STREAM"] = journal_stream_of(out_dir / "kov.out");
    plain_process kov(setup);
    ASSERT_TRUE(eventually(
        [&] { return count_of(out_dir.read(c.log), "DOS 1 ended with exit status 0") == 1; }));
    end_with_sigterm(kov);
    std::vector<std::string> events = events_of(out_dir.read(c.log));
    ASSERT_GE(events.size(), 4u) << out_dir.read(c.log);
    EXPECT_EQ(events[1], "detected \"inbox/a.trg\"");
    EXPECT_EQ(events.back(), "end: signal SIGTERM");
    clear_output();
    out_dir.write("kov.out", "");
    fs::remove(out_dir / "kov.log");
    out_dir.write("kov.log", "");
  }
}

TEST_F(kov_service, an_output_that_cannot_be_written_is_in_the_log_once) {
  fs::create_directories(dir / "inbox");
  write_config(
      {"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1", "rm %3"});
  plain_setup setup = kov_setup({"--log", (out_dir / "kov.log").string()});
  setup.stdout_path = "/dev/full";
  plain_process kov(setup);
  const std::string said = "cannot write the standard output: No space left on device";
  ASSERT_TRUE(eventually([&] { return count_of(out_dir.read("kov.log"), said) == 1; }))
      << out_dir.read("kov.log");
  // A detection and further polls later, the failure is not told again; the commands still run.
  dir.write("inbox/a.trg", "");
  ASSERT_TRUE(eventually([&] { return !dir.exists("inbox/a.trg"); }));
  ASSERT_TRUE(eventually(
      [&] { return count_of(out_dir.read("kov.log"), "DOS 1 ended with exit status 0") == 1; }));
  end_with_sigterm(kov);
  EXPECT_EQ(count_of(out_dir.read("kov.log"), said), 1u);
  EXPECT_EQ(events_of(out_dir.read("kov.log")).back(), "end: signal SIGTERM");
}

// On a terminal, the note of the signal comes first, then the terminal is given back.
TEST_F(kov_service, a_signal_on_a_terminal_is_logged_and_the_terminal_given_back) {
  fs::create_directories(dir / "inbox");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
  vterm_session kov(kov_setup({"--log", "kov.log"}).launch);
  ASSERT_TRUE(kov.wait_for_text(messages::waiting + "."));
  kov.send_signal(SIGHUP);
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGHUP);
  expect_modes_restored(kov.termios_at_start(), kov.termios_now());
  EXPECT_EQ(events_of(dir.read("kov.log")).back(), "end: signal SIGHUP");
}

// A TARGET File with a directory in it: %3 names the file where it was found.
TEST_F(kov_service, percent_three_is_the_path_of_a_file_found_below_the_target_directory) {
  dir.write("inbox/sub/x.trg", "");
  write_config({"--target-dir", "inbox", "--target", "sub/*.trg", "--detect-delay", "1", "--dos1",
                record_args + " %1 %2 %3", "--dos2", "rm %3"});
  plain_process kov(kov_setup());
  ASSERT_TRUE(eventually([&] { return !dir.exists("inbox/sub/x.trg"); })) << out() << err();
  end_with_sigterm(kov);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], (args{record_args, "inbox", "x.trg", "inbox/sub/x.trg"}));
}

// A TARGET Directory that is not there is said once, with its reason; kov keeps polling and
// takes the file once the directory appears.
TEST_F(kov_service, a_missing_directory_is_said_once_and_polled_for_until_it_appears) {
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "0", "--dos1",
                "rm %3; touch ran"});
  plain_process kov(kov_setup());
  const std::string said = messages::kov_cannot_read_dir + "\"inbox\": No such file or directory\n";
  ASSERT_TRUE(eventually([&] { return err() == said; })) << err();
  // Polls go on, a second apart at most, not in a busy loop; the message is not said again.
  const auto dots = [&] {
    const std::string o = out();
    return std::count(o.begin(), o.end(), '.');
  };
  const auto before = dots();
  ASSERT_TRUE(eventually([&] { return dots() >= before + 2; })) << out();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(dots(), before + 20) << "polled without a wait";
  EXPECT_EQ(err(), said);
  dir.write("inbox/a.trg", "");
  ASSERT_TRUE(eventually([&] { return dir.exists("ran"); }));
  // Gone again: said again.
  fs::remove_all(dir / "inbox");
  ASSERT_TRUE(eventually([&] { return err() == said + said; })) << err();
  end_with_sigterm(kov);
}

// The directory's name comes from kov.cfg: on the standard error it stands as in the log, so
// an escape sequence in it reaches the terminal as text, never as bytes that act.
TEST_F(kov_service, a_directory_name_with_control_bytes_is_said_escaped) {
  write_config(
      {"--target-dir", "in\033]0;owned\007box", "--target", "*.trg", "--detect-delay", "1"});
  plain_process kov(kov_setup());
  const std::string said =
      messages::kov_cannot_read_dir + "\"in\\x1b]0;owned\\x07box\": No such file or directory\n";
  ASSERT_TRUE(eventually([&] { return err() == said; })) << err();
  end_with_sigterm(kov);
  EXPECT_EQ(err().find('\033'), std::string::npos);
}

TEST_F(kov_service, a_directory_it_may_not_read_is_said_with_that_reason) {
  fs::create_directories(dir / "inbox");
  fs::permissions(dir / "inbox", fs::perms::owner_all);
  fs::permissions(dir.path(), fs::perms(0755));
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1"});
  fs::permissions(dir / "kov.cfg", fs::perms(0644));
  plain_setup setup = kov_setup();
  setup.launch.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--",      kov_binary};
  fs::permissions(out_dir.path(), fs::perms(0777));
  plain_process kov(setup);
  ASSERT_TRUE(eventually([&] { return !err().empty(); }));
  end_with_sigterm(kov);
  EXPECT_EQ(err(), messages::kov_cannot_read_dir + "\"inbox\": Permission denied\n");
}

// A command line kov does not take: one line on the standard error, status 2, nothing touched.
TEST_F(kov_service, a_command_line_it_does_not_take_ends_with_the_usage_and_status_2) {
  const std::string usage =
      "usage: kov [-C DIR] [--log FILE] [--once | --dry-run [NAME...]] [--help] [--version]";
  const struct {
    args argv;
    std::string reason;
  } cases[] = {
      {{"-x"}, "unknown option '-x'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"-C"}, "option '-C' needs a value"},
      {{"--log"}, "option '--log' needs a value"},
      {{"-C", ".", "kov.cfg"}, "unexpected argument 'kov.cfg'"},
      {{"--once", "x.trg"}, "unexpected argument 'x.trg'"},
      {{"--once", "--dry-run"}, "--once and --dry-run do not go together"},
      {{"--dry-run", "--log", "kov.log"}, "--dry-run writes no log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    clear_output();
    plain_process kov(kov_setup(c.argv));
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 2);
    EXPECT_EQ(err(), "kov: " + c.reason + "; " + usage + "\n");
    EXPECT_EQ(out(), "");
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

// One pass for a script or a timer: every file there is run as the loop runs it, then kov ends
// with status 0, with no screen of its own (no clearing, banner, waiting line or dots).
TEST_F(kov_service, once_runs_each_file_there_and_ends) {
  fs::create_directories(dir / "inbox");
  fs::create_directories(dir / "done");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "30",
                "--enable-delay", "1", "--dos1", "mv -- %3 done/", "--enable",
                record_args + " %2"});
  const std::vector<std::string> names = {"a.trg", "b c.trg", "$(touch x).trg"};
  for (const auto& name : names) dir.write("inbox/" + name, "");
  dir.write("inbox/other.txt", "");
  plain_process kov(kov_setup({"--once", "--log", "kov.log"}));
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 0) << err();
  for (const auto& name : names) EXPECT_TRUE(dir.exists("done/" + name)) << name;
  EXPECT_TRUE(dir.exists("inbox/other.txt"));
  EXPECT_FALSE(dir.exists("x"));
  EXPECT_EQ(records().size(), names.size());
  EXPECT_EQ(count_of(out(), "Enabling File Detected...."), names.size()) << out();
  EXPECT_EQ(count_of(out(), "Executing DOS 1 Command"), names.size()) << out();
  EXPECT_EQ(out().find("KORVALENTH"), std::string::npos) << out();
  EXPECT_EQ(out().find("Waiting"), std::string::npos) << out();
  EXPECT_EQ(out().find('\x1b'), std::string::npos) << "no screen control";
  EXPECT_EQ(err(), "");
  const auto events = events_of(dir.read("kov.log"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "end: one pass done, status 0");

  // Nothing there: the pass ends at once, saying nothing.
  clear_output();
  plain_process idle(kov_setup({"--once"}));
  st = idle.wait_exit(std::chrono::milliseconds(5000));
  ASSERT_TRUE(st.has_value()) << "a pass over nothing waited";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(out(), "");
}

// A single pass fails visibly: status 1 when the directory cannot be read or a command cannot be
// started, after the rest of the pass ran.
TEST_F(kov_service, once_ends_with_status_1_when_the_directory_or_a_command_fails) {
  const struct {
    const char* label;
    args fields;
    std::map<std::string, std::string> env;
    std::string said;  // the start of the standard error
    std::string last_event;
    bool moved;  // the pass went on to the line that moves the file
  } cases[] = {
      {"no directory",
       {"--target-dir", "nowhere", "--target", "*.trg"},
       {},
       messages::kov_cannot_read_dir + "\"nowhere\": No such file or directory\n",
       "end: one pass: the directory could not be read, status 1",
       false},
      {"no program",
       {"--target-dir", "inbox", "--target", "*.trg", "--enable", "/nonexistent/program %2",
        "--dos3", "mv %3 done/"},
       {},
       "",
       "end: one pass: a command could not be started, status 1",
       true},
      {"no interpreter",
       {"--target-dir", "inbox", "--target", "*.trg", "--dos1", "mv %3 done/"},
       {{"COMSPEC", "/nonexistent/sh"}},
       "kov: cannot start the command interpreter /nonexistent/sh",
       "end: ERROR executing requested command, status 1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir / "inbox");
    fs::remove_all(dir / "done");
    fs::remove(dir / "kov.log");
    fs::create_directories(dir / "inbox");
    fs::create_directories(dir / "done");
    dir.write("inbox/a.trg", "");
    write_config(c.fields);
    clear_output();
    plain_setup setup = kov_setup({"--once", "--log", "kov.log"});
    for (const auto& [name, value] : c.env) {
      setup.launch.env[name] = value;
      std::erase(setup.launch.env_unset, name);
    }
    plain_process kov(setup);
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(err().rfind(c.said, 0), 0u) << err();
    const auto events = events_of(dir.read("kov.log"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last_event);
    EXPECT_EQ(dir.exists("done/a.trg"), c.moved);
  }
}

// What a pass would start, before a job is pointed at a live inbox: each step as it would be
// launched, hostile names quoted as the shell gets them; nothing runs, is claimed or written.
TEST_F(kov_service, dry_run_shows_each_launch_and_runs_nothing) {
  fs::create_directories(dir / "inbox");
  write_config({"--target-dir", "inbox", "--target", "*.trg", "--enable-delay", "5", "--dos1",
                "mv -- %3 done/", "--enable", "/bin/echo %2 in %1", "--dos4", "   "});
  dir.write("inbox/a;touch x.trg", "");
  const auto before = fs::last_write_time(dir / "kov.cfg");
  plain_process kov(kov_setup({"--dry-run"}));
  auto st = kov.wait_exit(std::chrono::milliseconds(4000));
  ASSERT_TRUE(st.has_value()) << "the dry run waited";
  EXPECT_EQ(st->code, 0) << err();
  EXPECT_EQ(out(),
            "\"inbox/a;touch x.trg\"\n"
            "  DOS 1: through the command interpreter \"/bin/sh\", the line\n"
            "    \"mv -- 'inbox/a;touch x.trg' done/\"\n"
            "  ENABLE: started directly, the program \"/bin/echo\", its arguments\n"
            "    \"/bin/echo\"\n"
            "    \"a;touch x.trg\"\n"
            "    \"in\"\n"
            "    \"inbox\"\n"
            "  DOS 4: nothing to start\n");
  EXPECT_EQ(err(), "");
  EXPECT_TRUE(dir.exists("inbox/a;touch x.trg"));
  EXPECT_FALSE(dir.exists("x"));
  EXPECT_FALSE(dir.exists("inbox/" + std::string(claim_lock_file))) << "a claim was taken";
  EXPECT_EQ(fs::last_write_time(dir / "kov.cfg"), before);

  // Names given: as if found in the TARGET Directory, whatever is there; an unprintable byte
  // escaped as the log escapes it.
  clear_output();
  plain_process named(kov_setup({"--dry-run", "--", "-rf x\n.trg"}));
  st = named.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0) << err();
  EXPECT_EQ(out().substr(0, out().find('\n', out().find('\n') + 1) + 1),
            "\"inbox/-rf x\\n.trg\"\n"
            "  DOS 1: through the command interpreter \"/bin/sh\", the line\n");
  EXPECT_NE(out().find("    \"mv -- 'inbox/-rf x\\n.trg' done/\"\n"), std::string::npos) << out();

  // Nothing there, and a kov.cfg that is not there: said, and nothing created.
  fs::remove(dir / "inbox/a;touch x.trg");
  clear_output();
  plain_process idle(kov_setup({"--dry-run"}));
  st = idle.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(out(), "no file matches \"inbox/*.trg\"\n");
  fs::remove(dir / "kov.cfg");
  clear_output();
  plain_process missing(kov_setup({"--dry-run"}));
  st = missing.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(err(), "kov: kov.cfg: No such file or directory\n");
  EXPECT_FALSE(dir.exists("kov.cfg"));
}

// A socket that takes the service manager's notices, as systemd's $NOTIFY_SOCKET does: at a
// path, or (an address beginning with '@') in the abstract namespace.
class notify_listener {
 public:
  explicit notify_listener(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length), 0) << address;
  }
  ~notify_listener() { ::close(fd_); }
  // The next notice, or "" when none comes within `wait`.
  std::string next(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int fd_ = -1;
};

// Under a notify unit: READY=1 once kov watches, STATUS= with what it does and has done, and
// STOPPING=1 as it ends; the commands do not inherit the socket.
TEST_F(kov_service, tells_the_service_manager_ready_status_and_stopping) {
  const std::string addresses[] = {(out_dir / "notify").string(),
                                   "@kov-notify-" + std::to_string(::getpid())};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    fs::remove_all(dir / "inbox");
    fs::create_directories(dir / "inbox");
    fs::create_directories(dir / "done");
    write_config({"--target-dir", "inbox", "--target", "*.trg", "--detect-delay", "1", "--dos1",
                  "mv -- %3 done/", "--dos2", "echo \"${NOTIFY_SOCKET-unset}\" >inherited"});
    notify_listener manager(address);
    plain_setup setup = kov_setup({"--log", "-"});
    setup.launch.env["NOTIFY_SOCKET"] = address;
    plain_process kov(setup);
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting; 0 sequences since start");
    dir.write("inbox/a b.trg", "");
    EXPECT_EQ(manager.next(), "STATUS=running DOS 1 for \"a b.trg\"");
    EXPECT_EQ(manager.next(), "STATUS=running DOS 2 for \"a b.trg\"");
    const std::string waiting = manager.next();
    EXPECT_TRUE(std::regex_match(
        waiting, std::regex(R"(STATUS=waiting; 1 sequence since start; last "a b\.trg" at )"
                            R"(\d\d:\d\d:\d\d UTC, status 0)")))
        << waiting;
    EXPECT_EQ(dir.read("inherited"), "unset\n");
    kov.send_signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value());
    clear_output();
  }
}

// A start that fails says no READY=1, so the unit's start fails; a directory that cannot be read
// is the status.
TEST_F(kov_service, a_failed_start_is_never_ready_and_a_directory_problem_is_the_status) {
  notify_listener manager((out_dir / "notify").string());
  write_config({"--target-dir", "inbox", "--dos1", "true"});  // no TARGET File
  plain_setup setup = kov_setup();
  setup.launch.env["NOTIFY_SOCKET"] = manager.address();
  plain_process failing(setup);
  auto st = failing.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(manager.next(std::chrono::milliseconds(200)), "STOPPING=1");
  EXPECT_EQ(manager.next(std::chrono::milliseconds(200)), "");

  write_config({"--target-dir", "nowhere", "--target", "*.trg", "--detect-delay", "1"});
  plain_process kov(setup);
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting; 0 sequences since start");
  EXPECT_EQ(manager.next(),
            "STATUS=cannot read the directory \"nowhere\": No such file or directory");
  fs::create_directories(dir / "nowhere");
  EXPECT_EQ(manager.next(), "STATUS=waiting; 0 sequences since start");
  end_with_sigterm(kov);
}

TEST_F(kov_service, a_directory_it_cannot_enter_or_a_log_it_cannot_open_ends_with_status_1) {
  const struct {
    args argv;
    std::string said;
  } cases[] = {
      {{"-C", "nowhere"},
       "kov: cannot change to the directory nowhere: No such file or directory\n"},
      {{"--log", "nowhere/kov.log"},
       "kov: cannot open the log nowhere/kov.log: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    clear_output();
    plain_process kov(kov_setup(c.argv));
    auto st = kov.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->signaled);
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(err(), c.said);
    EXPECT_EQ(out(), "");
    EXPECT_FALSE(dir.exists("kov.cfg"));
  }
}

TEST_F(kov_service, help_lists_every_option) {
  plain_process kov(kov_setup({"--help"}));
  auto st = kov.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  for (const char* option : {"-C DIR", "--log FILE", "--once", "--dry-run", "--help", "--version"})
    EXPECT_NE(out().find(option), std::string::npos) << option;
  EXPECT_FALSE(dir.exists("kov.cfg"));
  // Within the 80 columns of the terminal the form needs, without wrapping.
  EXPECT_LT(widest_line(out()), 80u) << out();
}

}  // namespace
}  // namespace kov_e2e
