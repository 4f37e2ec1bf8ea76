#include "platform/posix/keyboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/keys.h"

namespace {

using platform::key_decoder;
using platform::posix::keyboard;
using namespace platform;  // the key and scan code names

class keyboard_pipe : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
  void TearDown() override {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits (with a deadline) until the keyboard has taken every byte out of the pipe.
  bool wait_until_read() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      int left = 0;
      ioctl(fds[0], FIONREAD, &left);
      if (left == 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  int fds[2] = {-1, -1};
  key_decoder decoder;
};

TEST_F(keyboard_pipe, arrow_is_one_key) {
  keyboard kb(fds[0], decoder);
  EXPECT_FALSE(kb.key_waiting());
  type("\x1b[A");
  ASSERT_TRUE(kb.key_waiting());
  EXPECT_EQ(kb.peek_key().scan, scan_up);
  auto k = kb.read_key();
  EXPECT_EQ(k.code, key_extended);
  EXPECT_EQ(k.scan, scan_up);
  EXPECT_FALSE(kb.key_waiting());
}

// ESC with nothing after it is the ESC key once the short wait has run out.
TEST_F(keyboard_pipe, lone_esc_after_wait) {
  keyboard kb(fds[0], decoder);
  type("\x1b");
  ASSERT_TRUE(kb.key_waiting());
  EXPECT_EQ(kb.read_key().code, key_esc);
  type("\x1b");
  EXPECT_EQ(kb.read_key().code, key_esc);
}

// ESC and another byte together are one key that is read and dropped (Alt+a), never ESC; so is
// a terminal's reply.
TEST_F(keyboard_pipe, alt_key_and_terminal_reply_give_no_key) {
  keyboard kb(fds[0], decoder);
  type(
      "\x1b"
      "a"
      "\x1bP>|xterm(390)\x1b\\"
      "b");
  EXPECT_EQ(kb.read_key().code, 'b');
}

// ESCDELAY sets the wait: the rest of a sequence that comes long after its ESC still makes one
// key when ESCDELAY allows for it.
TEST_F(keyboard_pipe, escdelay_lengthens_the_wait) {
  setenv("ESCDELAY", "10000", 1);
  keyboard kb(fds[0], decoder);
  unsetenv("ESCDELAY");
  type("\x1b");
  std::thread rest([&] {
    if (!wait_until_read()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // far past the default wait
    type("[A");
  });
  auto k = kb.read_key();
  rest.join();
  EXPECT_EQ(k.code, key_extended);
  EXPECT_EQ(k.scan, scan_up);
}

// The rest of the sequence arrives while the keyboard waits after the ESC: one Up key, no ESC.
TEST_F(keyboard_pipe, esc_then_rest_soon_is_one_key) {
  keyboard kb(fds[0], decoder);
  type("\x1b");
  std::thread rest([&] {
    if (wait_until_read()) type("[A");
  });
  auto k = kb.read_key();
  rest.join();
  EXPECT_EQ(k.code, key_extended);
  EXPECT_EQ(k.scan, scan_up);
  EXPECT_FALSE(kb.key_waiting());
}

TEST_F(keyboard_pipe, keys_in_order_unknown_ones_dropped) {
  keyboard kb(fds[0], decoder);
  type("a\x1b[I\x1b[6;5~\xc3\xa9\x1bOP\r");
  const int codes[][2] = {
      {'a', 0}, {key_extended, scan_pgdn}, {0x82, 0}, {key_extended, scan_f1}, {key_enter, 0}};
  for (const auto& c : codes) {
    auto k = kb.read_key();
    EXPECT_EQ(k.code, c[0]);
    EXPECT_EQ(k.scan, c[1]);
  }
  EXPECT_FALSE(kb.key_waiting());
}

TEST_F(keyboard_pipe, end_of_input) {
  keyboard kb(fds[0], decoder);
  type("x\x1b[");  // the cut sequence at the end is dropped
  close(fds[1]);
  fds[1] = -1;
  EXPECT_EQ(kb.read_key().code, 'x');
  EXPECT_EQ(kb.read_key().code, -1);
  EXPECT_EQ(kb.read_key().code, -1);
  EXPECT_FALSE(kb.key_waiting());
}

// A signal that breaks the wait (SIGWINCH for the console) is reported, and the wait goes on.
TEST_F(keyboard_pipe, interruption_is_reported) {
  struct sigaction act {
  }, old{};
  act.sa_handler = [](int) {};
  sigemptyset(&act.sa_mask);
  act.sa_flags = 0;  // no SA_RESTART: the wait is interrupted
  sigaction(SIGUSR1, &act, &old);

  keyboard kb(fds[0], decoder);
  std::atomic<bool> told{false};
  kb.set_interrupt_hook([&] { told = true; });
  pthread_t reader = pthread_self();
  std::thread poke([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!told && std::chrono::steady_clock::now() < deadline) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    type("k");
  });
  auto k = kb.read_key();
  poke.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(told);
  EXPECT_EQ(k.code, 'k');
}

}  // namespace
