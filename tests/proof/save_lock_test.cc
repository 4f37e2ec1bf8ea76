// The lock on kov.cfg's saves is an flock on its directory, which any user who may read the
// directory can take and keep. A save waits for it a bounded time, then refuses and says so:
// --set ends with status 1, and the form stays usable (F1 tried again or ESC). Before, --set
// and F1 waited for ever without a word. The holder is nobody (setpriv), the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/proof.h"

namespace kov_proof {
namespace {

class save_lock_held : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    write_record(dir / "kov.cfg", {"--target", "*.trg"});
    fs::remove(dir / "kovrec.log");
    fs::permissions(dir.path(), fs::perms(0755));
    before = dir.read("kov.cfg");
    plain_setup setup;
    setup.launch.argv =
        as_nobody({"flock", "--exclusive", "--close", dir.path().string(), "sleep", "60"});
    setup.stdout_path = streams / "out";
    setup.stderr_path = streams / "err";
    holder = std::make_unique<plain_process>(setup);
    // Held once a try of our own fails; --close: the lock is flock's alone, not its sleep's.
    ASSERT_TRUE(kov_e2e::eventually([&] {
      const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
      return held;
    })) << kov_e2e::read_file(streams / "err");
  }
  void let_go() {
    holder->send_signal(SIGKILL);
    holder->wait_exit();
  }
  void TearDown() override {
    if (holder) let_go();
  }

  temp_dir dir, streams;
  std::string before;
  std::unique_ptr<plain_process> holder;
};

TEST_F(save_lock_held, set_refuses_after_a_bounded_wait_naming_the_lock) {
  const run_result r = run({kovcfg_binary, "--set", "target=x.trg"}, dir.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err, messages::kovcfg_save_failed +
                       "kov.cfg: another program holds its save lock (an flock on the "
                       "directory); nothing was written\n");
  EXPECT_TRUE(dir.read("kov.cfg") == before);
  let_go();
  EXPECT_EQ(run({kovcfg_binary, "--set", "target=x.trg"}, dir.path()).status.code, 0);
}

// F1 while another holds the lock: said on the status line, and the form takes keys again: ESC
// leaves without saving, or F1, once the holder let go, saves.
TEST_F(save_lock_held, the_form_says_it_and_stays_usable) {
  const std::string refused =
      "kov.cfg: another program holds its save lock; F1 tries again, ESC leaves";
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "F1 again" : "ESC");
    kov_e2e::vterm_session s(form_in(dir.path()));
    ASSERT_TRUE(s.wait_until([&] { return form_ready(s); })) << s.screen_text();
    s.send("5\033OP");  // a Detect Delay of 5, then F1
    ASSERT_TRUE(s.wait_until([&] { return s.row_text(24).find(refused) != std::string::npos; }))
        << s.screen_text();
    if (retry) {
      let_go();
      s.send("\033OP");
      ASSERT_TRUE(s.wait_for_text(messages::saved)) << s.screen_text();
    } else {
      s.send("\033");
      ASSERT_TRUE(s.wait_for_text(messages::not_saved)) << s.screen_text();
    }
    auto st = s.wait_exit();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(dir.read("kov.cfg") == before, !retry);
  }
}

}  // namespace
}  // namespace kov_proof
