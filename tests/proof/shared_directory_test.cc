// kov's log and kovcfg's saves where other users may write: links another user planted in the
// directory, a FIFO as the log, the log moved away by a rotation, --set run by two scripts at
// once and while the form is open, and the C locale. The tests run as root; the other user is
// nobody (setpriv).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/messages.h"
#include "support/proof.h"

namespace kov_proof {
namespace {

// A runner in `dir` on inbox/*.trg that removes each file it finds.
void write_runner_record(const fs::path& dir) {
  fs::create_directories(dir / "inbox");
  write_record(dir / "kov.cfg", {"--target-dir", "inbox", "--target", "*.trg", "--dos1", "rm %3",
                                 "--detect-delay", "1"});
}

// ---- the log ----

struct planted_log_case {
  const char* label;
  fs::perms dir_mode;
  bool dangling;  // the link points where nothing is
};

void PrintTo(const planted_log_case& c, std::ostream* os) { *os << c.label; }

class planted_log : public ::testing::TestWithParam<planted_log_case> {};

// Another user's link in a directory others may write to, sticky or not, to a root file or to
// nowhere: kov refuses the log with the reason and status 1, and writes nothing through it.
TEST_P(planted_log, another_users_link_is_not_followed_nor_created_through) {
  const planted_log_case& c = GetParam();
  temp_dir dir;
  temp_dir root_only;
  root_only.write("shadow", "root's secret\n");
  fs::permissions(root_only.path(), fs::perms(0700));
  write_runner_record(dir.path());
  fs::permissions(dir.path(), c.dir_mode);
  const fs::path target = root_only / (c.dangling ? "made" : "shadow");
  ASSERT_NO_FATAL_FAILURE(plant_link(dir.path(), target, "kov.log"));

  const run_result r = run({kov_binary, "--log", "kov.log"}, dir.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err,
            "kov: cannot open the log kov.log: not written through kov.log, a symbolic link "
            "another user owns in a directory others may write to\n");
  EXPECT_EQ(root_only.read("shadow"), "root's secret\n");
  EXPECT_FALSE(fs::exists(root_only / "made"));
}

INSTANTIATE_TEST_SUITE_P(
    kov, planted_log,
    ::testing::Values(planted_log_case{"sticky", fs::perms(01777), false},
                      planted_log_case{"open", fs::perms(0777), false},
                      planted_log_case{"sticky_dangling", fs::perms(01777), true},
                      planted_log_case{"open_dangling", fs::perms(0777), true}),
    [](const auto& p) { return std::string(p.param.label); });

// What stays allowed: root's own link in a sticky directory, and any link in a directory only
// its owner may write, are followed; but even root's own dangling link in a directory others
// may write to creates nothing.
TEST(kov_log, links_the_rule_trusts_are_followed_and_a_dangling_one_in_an_open_directory_refused) {
  temp_dir dir, elsewhere;
  write_runner_record(dir.path());
  fs::permissions(dir.path(), fs::perms(01777));
  // Whether kov, started with --log `name` in `where`, writes its start line to `file`.
  auto logs_to = [](const fs::path& where, const std::string& name, const fs::path& file) {
    running_kov kov(where, {"--log", name});
    return kov_e2e::eventually(
        [&] { return kov_e2e::read_file(file).find(" start ") != std::string::npos; });
  };
  fs::create_symlink(elsewhere / "own.log", dir / "own.log");
  elsewhere.write("own.log", "");
  EXPECT_TRUE(logs_to(dir.path(), "own.log", elsewhere / "own.log"));

  fs::create_symlink(elsewhere / "new.log", dir / "new.log");
  const run_result r = run({kov_binary, "--log", "new.log"}, dir.path());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err,
            "kov: cannot open the log new.log: not created through new.log's dangling symbolic "
            "link in a directory others may write to\n");
  EXPECT_FALSE(fs::exists(elsewhere / "new.log"));

  // nobody's link where only root may write (made by root, given to nobody): followed.
  temp_dir closed;
  write_runner_record(closed.path());
  fs::permissions(closed.path(), fs::perms(0755));
  fs::create_symlink(elsewhere / "theirs.log", closed / "theirs.log");
  elsewhere.write("theirs.log", "");
  ASSERT_EQ(::lchown((closed / "theirs.log").c_str(), nobody, nobody), 0);
  EXPECT_TRUE(logs_to(closed.path(), "theirs.log", elsewhere / "theirs.log"));
}

// A directory or a block device is no log: refused with the reason.
TEST(kov_log, what_is_no_file_terminal_device_or_fifo_is_refused) {
  temp_dir dir;
  write_runner_record(dir.path());
  fs::create_directory(dir / "logs");
  run_result r = run({kov_binary, "--log", "logs"}, dir.path());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "kov: cannot open the log logs: Is a directory\n");
  ASSERT_EQ(::mknod((dir / "disk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  r = run({kov_binary, "--log", "disk"}, dir.path());
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("kov: cannot open the log disk: "), std::string::npos) << r.err;
}

// A FIFO nobody reads is refused at once (before, kov hung before its banner); one whose
// reader leaves costs the lines, said once, and kov goes on and runs the file (before, the
// next event killed it by SIGPIPE with the file not run).
TEST(kov_log, a_fifo_never_blocks_nor_ends_kov) {
  temp_dir dir;
  write_runner_record(dir.path());
  ASSERT_EQ(::mkfifo((dir / "kov.fifo").c_str(), 0600), 0);
  {
    running_kov kov(dir.path(), {"--log", "kov.fifo"});
    auto st = kov.process->wait_exit(std::chrono::milliseconds(5000));
    ASSERT_TRUE(st.has_value()) << "kov waits for a reader of its log";
    EXPECT_EQ(st->code, 1);
    EXPECT_EQ(kov.err(), "kov: cannot open the log kov.fifo: a FIFO no program reads\n");
  }

  const int reader = ::open((dir / "kov.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  running_kov kov(dir.path(), {"--log", "kov.fifo"});
  std::string got;
  ASSERT_TRUE(kov_e2e::eventually([&] {
    char buf[4096];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.find(" start ") != std::string::npos;
  })) << got
      << kov.err();
  ::close(reader);
  dir.write("inbox/a.trg", "");
  EXPECT_TRUE(kov_e2e::eventually([&] { return !dir.exists("inbox/a.trg"); }))
      << kov.out() << kov.err();
  EXPECT_TRUE(kov_e2e::eventually([&] {
    return kov.err().find("kov: cannot write the log kov.fifo: Broken pipe\n") != std::string::npos;
  })) << kov.err();
  dir.write("inbox/b.trg", "");
  EXPECT_TRUE(kov_e2e::eventually([&] { return !dir.exists("inbox/b.trg"); })) << kov.err();
  kov.process->send_signal(SIGTERM);
  auto st = kov.process->wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->signaled && st->signal == SIGTERM) << describe(*st);
  EXPECT_EQ(count_of(kov.err(), "cannot write the log"), 1u) << kov.err();
}

// logrotate's default: the log moved away (or removed); the next event goes to a new file at
// the path, the earlier lines stay in the moved one. No signal, no copytruncate.
TEST(kov_log, a_moved_or_removed_log_is_made_again_at_its_path) {
  temp_dir dir;
  write_runner_record(dir.path());
  running_kov kov(dir.path(), {"--log", "kov.log"});
  dir.write("inbox/a.trg", "");
  ASSERT_TRUE(kov_e2e::eventually([&] { return !dir.exists("inbox/a.trg"); })) << kov.err();
  fs::rename(dir / "kov.log", dir / "kov.log.1");
  dir.write("inbox/b.trg", "");
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return dir.read("kov.log").find("inbox/b.trg") != std::string::npos;
  })) << dir.read("kov.log.1");
  EXPECT_NE(dir.read("kov.log.1").find("inbox/a.trg"), std::string::npos);
  EXPECT_EQ(dir.read("kov.log.1").find("inbox/b.trg"), std::string::npos);
  EXPECT_EQ(dir.read("kov.log").find("inbox/a.trg"), std::string::npos);

  fs::remove(dir / "kov.log");
  dir.write("inbox/c.trg", "");
  EXPECT_TRUE(kov_e2e::eventually(
      [&] { return dir.read("kov.log").find("inbox/c.trg") != std::string::npos; }));
  EXPECT_EQ(kov.err(), "");
}

// ---- kovcfg's saves ----

struct planted_config_case {
  const char* label;
  fs::perms dir_mode;
  bool dangling;
};

void PrintTo(const planted_config_case& c, std::ostream* os) { *os << c.label; }

class planted_config : public ::testing::TestWithParam<planted_config_case> {};

// Another user's kov.cfg link in a directory others may write to: root's --set refuses with
// the reason naming kov.cfg, status 1, and writes nothing, neither through the link nor
// beside its target.
TEST_P(planted_config, set_does_not_write_through_another_users_link) {
  const planted_config_case& c = GetParam();
  temp_dir dir, root_only;
  write_record(root_only / "real.cfg", {"--target", "root.trg"});
  fs::remove(root_only / "kovrec.log");
  const std::string before = root_only.read("real.cfg");
  fs::permissions(root_only.path(), fs::perms(0755));
  fs::permissions(dir.path(), c.dir_mode);
  ASSERT_NO_FATAL_FAILURE(
      plant_link(dir.path(), root_only / (c.dangling ? "made.cfg" : "real.cfg"), "kov.cfg"));

  const run_result r = run({kovcfg_binary, "--set", "target=x"}, dir.path());
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  const std::string reason =
      "kov.cfg: not written through kov.cfg, a symbolic link another user owns in a directory "
      "others may write to";
  if (c.dangling)  // said to be created (on the standard error, the output being the script's)
    EXPECT_EQ(r.err, messages::creating +
                         "kovcfg: cannot read or create kov.cfg: No such file or directory\n");
  else
    EXPECT_EQ(r.err, messages::kovcfg_save_failed + reason + "\n");
  EXPECT_TRUE(root_only.read("real.cfg") == before) << "the link's target was written";
  EXPECT_EQ(names_in(root_only.path()), std::vector<std::string>{"real.cfg"});
  EXPECT_TRUE(fs::is_symlink(dir / "kov.cfg"));
}

INSTANTIATE_TEST_SUITE_P(kovcfg, planted_config,
                         ::testing::Values(planted_config_case{"sticky", fs::perms(01777), false},
                                           planted_config_case{"open", fs::perms(0777), false},
                                           planted_config_case{"sticky_dangling", fs::perms(01777),
                                                               true}),
                         [](const auto& p) { return std::string(p.param.label); });

// Two scripts each set one field N times at once: every call succeeds, and each field ends at
// its last value (before, calls failed as "changed since it was loaded" now and then, and an
// update could be lost silently).
TEST(kovcfg_set, concurrent_calls_take_turns_and_lose_nothing) {
  temp_dir dir;
  write_record(dir / "kov.cfg", {"--target", "*.trg"});
  fs::remove(dir / "kovrec.log");
  constexpr int rounds = 150;
  auto loop = [&](const std::string& field) {
    const std::string script = "for i in $(seq 1 " + std::to_string(rounds) + "); do " +
                               kovcfg_binary + " --set " + field +
                               "=$i || echo \"failed at $i\"; done";
    return run({"bash", "-c", script}, dir.path());
  };
  run_result first, second;
  std::thread a([&] { first = loop("dos1"); });
  std::thread b([&] { second = loop("dos2"); });
  a.join();
  b.join();
  EXPECT_EQ(first.out + first.err, "");
  EXPECT_EQ(second.out + second.err, "");
  const run_result print = run({kovcfg_binary, "--print"}, dir.path());
  EXPECT_NE(print.out.find("dos1=" + std::to_string(rounds) + "\n"), std::string::npos)
      << print.out;
  EXPECT_NE(print.out.find("dos2=" + std::to_string(rounds) + "\n"), std::string::npos)
      << print.out;
  EXPECT_NE(print.out.find("target=*.trg\n"), std::string::npos) << print.out;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kov.cfg"});
}

// The form is open while a script sets a field of a kov.cfg with a second name (so --set
// writes into the file itself, which keeps its inode): F1 then refuses as "changed since it
// was loaded" and the script's change stays (before, F1 wrote over it).
TEST(kovcfg_form, f1_after_a_set_while_the_form_was_open_is_refused) {
  temp_dir dir;
  write_record(dir / "kov.cfg", {"--target", "*.trg", "--dos2", "old"});
  fs::remove(dir / "kovrec.log");
  fs::create_hard_link(dir / "kov.cfg", dir / "kov.cfg.second");
  kov_e2e::vterm_session s(form_in(dir.path()));
  ASSERT_TRUE(s.wait_until([&] { return form_ready(s); })) << s.screen_text();
  const run_result set = run({kovcfg_binary, "--set", "dos2=script"}, dir.path());
  ASSERT_EQ(set.status.code, 0) << set.err;
  s.send("\033OP");  // F1
  const std::string reason = "kov.cfg changed since it was loaded";
  EXPECT_TRUE(s.wait_until([&] {
    return s.raw_output().find(messages::save_failed + reason) != std::string::npos;
  })) << s.screen_text();
  auto st = s.wait_exit();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  const run_result print = run({kovcfg_binary, "--print"}, dir.path());
  EXPECT_NE(print.out.find("dos2=script\n"), std::string::npos) << print.out;
}

// ---- the C locale ----

// With LC_ALL=C, or no locale at all, kovcfg --set stores "café" as code page 437 text and kov
// finds the directory "café" (before, the UTF-8 bytes were stored as two characters each and
// kov looked for another name).
TEST(c_locale, set_stores_utf8_text_and_kov_finds_the_directory) {
  struct locale_case {
    const char* label;
    std::map<std::string, std::string> env;
  };
  const std::vector<std::string> no_locale = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const auto& c : {locale_case{"LC_ALL=C", {{"LC_ALL", "C"}}},
                        locale_case{"POSIX", {{"LC_ALL", "POSIX"}}}, locale_case{"none", {}}}) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    fs::create_directory(dir / "caf\xc3\xa9");
    const std::vector<std::string> unset = c.env.empty() ? no_locale : std::vector<std::string>{};
    const run_result set = run({kovcfg_binary, "--set", "target_dir=caf\xc3\xa9", "target=*.trg",
                                "dos1=rm %3", "detect_delay=1"},
                               dir.path(), c.env, unset);
    ASSERT_EQ(set.status.code, 0) << set.err;
    EXPECT_EQ(dir.read("kov.cfg").substr(0, 5), std::string("caf\x82\0", 5));
    dir.write("caf\xc3\xa9/a.trg", "");
    plain_setup setup;
    setup.launch.argv = {kov_binary};
    setup.launch.work_dir = dir.path();
    setup.launch.env = c.env;
    setup.launch.env_unset = unset;
    temp_dir streams;
    setup.stdout_path = streams / "out";
    setup.stderr_path = streams / "err";
    plain_process kov(setup);
    EXPECT_TRUE(kov_e2e::eventually([&] { return !dir.exists("caf\xc3\xa9/a.trg"); }))
        << kov_e2e::read_file(streams / "out") << kov_e2e::read_file(streams / "err");
    kov.send_signal(SIGTERM);
    kov.wait_exit();
  }
}

}  // namespace
}  // namespace kov_proof
