// kov's own lines where they go: the log on a full file system (whole lines or none, and a
// new line once writing works again), --log /dev/stderr on a socket, and both programs started
// with standard streams closed (before, the first file opened took the descriptor, and the
// stream's output went into it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "support/proof.h"

namespace kov_proof {
namespace {

// A record that names no TARGET File: kov says so on the standard error and ends, status 1.
void write_empty_record(const fs::path& dir) {
  write_record(dir / "kov.cfg", {});
  fs::remove(dir / "kovrec.log");
}

// Every line of a log is one event: its time at the start and nowhere else.
void expect_whole_lines(const std::string& log) {
  static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line: " << log.substr(start);
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, time) && m.position(0) == 0) << line;
    EXPECT_EQ(
        std::distance(std::sregex_iterator(line.begin(), line.end(), time), std::sregex_iterator()),
        1)
        << "two events in one line: " << line;
    start = end + 1;
  }
}

struct closed_case {
  const char* label;
  const char* program;  // "kov" or "kovcfg"
  const char* redirections;
};

void PrintTo(const closed_case& c, std::ostream* os) { *os << c.label; }

class closed_streams : public ::testing::TestWithParam<closed_case> {};

// kov with its standard output closed (or all three): the banner and the waiting line go
// nowhere, never into the log it opened (before, the log took descriptor 1 and they stood in
// it); kovcfg --print with the standard output closed writes into no file of its own and
// succeeds (before, kov.cfg took descriptor 1 and the print failed).
TEST_P(closed_streams, a_closed_standard_stream_is_no_file_of_the_program) {
  const closed_case& c = GetParam();
  temp_dir dir;
  fs::create_directories(dir / "inbox");
  write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg"});
  fs::remove(dir / "kovrec.log");
  const std::string before = dir.read("kov.cfg");
  const bool kov = std::string(c.program) == "kov";
  const std::string command =
      std::string("exec \"$0\" ") + (kov ? "--log kov.log " : "--print ") + c.redirections;
  if (!kov) {
    const run_result r = run({"sh", "-c", command, kovcfg_binary}, dir.path());
    EXPECT_EQ(r.status.code, 0) << describe(r.status);
    EXPECT_TRUE(dir.read("kov.cfg") == before);
    return;
  }
  plain_setup setup;
  setup.launch.argv = {"sh", "-c", command, kov_binary};
  setup.launch.work_dir = dir.path();
  temp_dir streams;
  setup.stdout_path = streams / "out";
  setup.stderr_path = streams / "err";
  plain_process p(setup);
  ASSERT_TRUE(kov_e2e::eventually(
      [&] { return dir.read("kov.log").find(" start ") != std::string::npos; }));
  // The banner is written out as the wait after it begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.send_signal(SIGTERM);
  ASSERT_TRUE(p.wait_exit().has_value());
  const std::string log = dir.read("kov.log");
  EXPECT_EQ(log.find("KORVALENTH"), std::string::npos) << log;
  expect_whole_lines(log);
  EXPECT_NE(log.find(" end: signal SIGTERM\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    programs, closed_streams,
    ::testing::Values(closed_case{"kov_without_standard_output", "kov", ">&-"},
                      closed_case{"kov_without_any", "kov", "<&- >&- 2>&-"},
                      closed_case{"kovcfg_without_standard_output", "kovcfg", ">&-"},
                      closed_case{"kovcfg_without_any", "kovcfg", "<&- >&- 2>&-"}),
    [](const auto& p) { return std::string(p.param.label); });

// --log /dev/stderr where the standard error is a socket (a service's output): the log goes
// there (before: "a FIFO no program reads", status 1 before the start).
TEST(kov_log_socket, dev_stderr_on_a_socket_is_the_socket) {
  temp_dir dir;
  write_empty_record(dir.path());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(pair[1], STDERR_FILENO);
    ::unsetenv("JOURNAL_STREAM");
    if (::chdir(dir.path().c_str()) == 0)
      ::execl(kov_binary.c_str(), kov_binary.c_str(), "--log", "/dev/stderr", nullptr);
    ::_exit(127);
  }
  ::close(pair[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pair[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pair[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(got.find("cannot open the log"), std::string::npos) << got;
  EXPECT_NE(got.find(" start target_dir="), std::string::npos) << got;
  EXPECT_NE(got.find(" end: TARGET File is not set, status 1\n"), std::string::npos) << got;
}

// A log on a file system that fills up while kov runs, and is freed again: every line in it
// is whole, and the lines after the freeing follow on lines of their own (before, a line was
// cut, "...Z DO", and the next one glued to it).
TEST(kov_log_full, on_a_full_file_system_lines_are_whole_or_none) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  temp_dir dir, small;
  ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);
  struct unmount {
    const fs::path& at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount_after{small.path()};
  fs::create_directories(dir / "inbox");
  write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--dos1", "rm %3",
                                 "--detect-delay", "0"});
  fs::remove(dir / "kovrec.log");
  const fs::path log = small / "kov.log";
  running_kov kov(dir.path(), {"--log", log.string()});
  ASSERT_TRUE(kov_e2e::eventually([&] { return fs::exists(log) && fs::file_size(log) > 0; }));

  // Everything else the file system holds goes to a filler, to the last byte.
  {
    const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
  }
  // Files run while it is full: each run is three events, of several lengths.
  auto run_files = [&](const std::string& stem, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = stem + std::string(static_cast<std::size_t>(i * 7 % 23), 'n') +
                               std::to_string(i) + ".trg";
      dir.write("inbox/" + name, "");
      ASSERT_TRUE(kov_e2e::eventually([&] { return !dir.exists("inbox/" + name); })) << kov.err();
    }
  };
  ASSERT_NO_FATAL_FAILURE(run_files("full", 40));
  EXPECT_NE(kov.err().find("kov: cannot write the log"), std::string::npos)
      << kov.err() << kov_e2e::read_file(log);
  fs::remove(small / "filler");
  ASSERT_NO_FATAL_FAILURE(run_files("freed", 2));
  ASSERT_TRUE(kov_e2e::eventually(
      [&] { return kov_e2e::read_file(log).find("freednnnnnnn1.trg") != std::string::npos; }));
  kov.process->send_signal(SIGTERM);
  kov.process->wait_exit();
  const std::string text = kov_e2e::read_file(log);
  expect_whole_lines(text);
  EXPECT_NE(text.find("detected \"inbox/freed0.trg\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" end: signal SIGTERM\n"), std::string::npos) << text;
}

// Under a service manager whose journal takes the standard error: kov's own lines go to the
// journal's socket as entries, with the file they are about as KOV_FILE, so a command's error
// output without a line end cannot run into them (before, "<6>DOS 1 ended ..." stood in the
// stream mid-line, after the command's output). The journal's socket is one the test binds,
// mounted at its place in a mount namespace of kov's own.
TEST(kov_journal, kov_lines_go_to_the_journal_socket_with_the_file_they_are_about) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  temp_dir dir, journal;
  const fs::path socket_path = journal / "socket";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, socket_path.c_str(), sizeof at.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  const timeval wait{1, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  fs::create_directories(dir / "inbox");
  write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--dos1",
                                 "printf 'no line end' >&2; rm %3", "--detect-delay", "1"});
  fs::remove(dir / "kovrec.log");
  dir.write("inbox/x.trg", "");
  // The journal's stream: the file kov's standard error is, named by JOURNAL_STREAM.
  const fs::path stream = journal / "stream";
  journal.write("stream", "");
  struct stat st {};
  ASSERT_EQ(::stat(stream.c_str(), &st), 0);
  plain_setup setup;
  setup.launch.argv = {"unshare",
                       "--mount",
                       "sh",
                       "-c",
                       "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
                       ": > /run/systemd/journal/socket && "
                       "mount --bind \"$1\" /run/systemd/journal/socket && exec \"$2\" --log -",
                       "sh",
                       socket_path.string(),
                       kov_binary};
  setup.launch.work_dir = dir.path();
  setup.launch.env = {
      {"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}};
  setup.launch.env_unset = {"COMSPEC"};
  setup.stdout_path = journal / "out";
  setup.stderr_path = stream;
  plain_process kov(setup);

  std::vector<std::string> entries;
  auto has = [&](const std::string& field) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.find(field) != std::string::npos; });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!has("MESSAGE=DOS 1 ended") && std::chrono::steady_clock::now() < deadline) {
    char buf[8192];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n > 0) entries.emplace_back(buf, static_cast<std::size_t>(n));
  }
  kov.send_signal(SIGTERM);
  kov.wait_exit();
  ::close(sock);
  std::string all;
  for (const std::string& e : entries) all += e + "----\n";
  const std::string detected =
      "PRIORITY=6\nSYSLOG_IDENTIFIER=kov\nMESSAGE=detected \"inbox/x.trg\"\nKOV_FILE=inbox/x.trg\n";
  EXPECT_TRUE(has(detected)) << all << kov_e2e::read_file(stream);
  EXPECT_TRUE(has("MESSAGE=DOS 1 ended with exit status 0\nKOV_FILE=inbox/x.trg\n")) << all;
  EXPECT_TRUE(has("MESSAGE=start target_dir=")) << all;
  // The stream holds the command's output alone.
  EXPECT_EQ(kov_e2e::read_file(stream), "no line end");
}

}  // namespace
}  // namespace kov_proof
