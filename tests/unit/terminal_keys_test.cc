// getch codes from a terminal's byte stream, over a pipe: extended keys split into 0 and their
// scan code, an ended input reading as ESC, and no session without a terminal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/key_decode.h"
#include "platform/keys.h"
#include "platform/posix/curses_console.h"

namespace {

using namespace platform;  // the key and scan code names
using platform::posix::size_of_terminal;
using platform::posix::terminal_refusal;
using platform::posix::terminal_size;

class pipe_keys : public ::testing::Test {
 protected:
  pipe_keys() { EXPECT_EQ(pipe(fds_), 0); }
  ~pipe_keys() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void write_bytes(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  platform::key_decoder decoder;
};

TEST_F(pipe_keys, extended_keys_read_as_zero_then_scan_code) {
  platform::posix::terminal_keys keys(fds_[0], decoder);
  write_bytes("\x1b[Ax\x1bOP\x7f\r\x03\xc3\xa9");
  close_writer();
  std::vector<int> got;
  for (int i = 0; i < 9; ++i) got.push_back(keys.getch());
  EXPECT_EQ(got, (std::vector<int>{key_extended, scan_up, 'x', key_extended, scan_f1, key_backspace,
                                   key_enter, 3, 130}));
  // The input has ended: every further read is ESC, so each wait for a key ends.
  EXPECT_EQ(keys.getch(), key_esc);
  EXPECT_EQ(keys.getch(), key_esc);
}

TEST_F(pipe_keys, session_on_a_pipe_is_not_active_and_reads_esc) {
  write_bytes("a");
  platform::posix::curses_session session(fds_[0], fds_[1]);
  EXPECT_FALSE(session.active());
  EXPECT_EQ(session.height(), 0);
  EXPECT_FALSE(session.big_enough());
  EXPECT_EQ(session.keys().getch(), key_esc);  // the waiting 'a' is not read
  session.end();                               // nothing to give back, and no harm
  EXPECT_FALSE(session.active());
}

// Where the terminal reports no size (here: a pipe reports none at all), LINES and COLUMNS
// give it, when both are whole numbers above 0.
TEST_F(pipe_keys, size_without_a_report_comes_from_lines_and_columns) {
  const struct {
    const char* lines;
    const char* columns;
    int rows, cols;
  } cases[] = {
      {"30", "100", 30, 100}, {nullptr, nullptr, 0, 0}, {"30", nullptr, 0, 0},
      {"abc", "80", 0, 0},    {"25x", "80", 0, 0},      {"0", "80", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lines ? c.lines : "-") + " " + (c.columns ? c.columns : "-"));
    c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
    c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
    const terminal_size size = size_of_terminal(fds_[0]);
    EXPECT_EQ(size.rows, c.rows);
    EXPECT_EQ(size.columns, c.cols);
  }
  unsetenv("LINES");
  unsetenv("COLUMNS");
}

TEST_F(pipe_keys, a_pipe_is_refused_as_no_terminal) {
  EXPECT_EQ(terminal_refusal(fds_[0], fds_[1]),
            "needs a terminal (standard input and output) that $TERM describes");
}

}  // namespace
