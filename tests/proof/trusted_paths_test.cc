// Every path kov trusts under one rule, as the kernel's protected_symlinks and sshd's
// StrictModes weigh them: in a directory others may write to, not through a link another user
// owns, and not a kov.cfg another user owns; nor a kov.cfg every user may write. The kov.cfg it
// runs (and the -C directories that lead to it), and the TARGET Directory on every poll (the
// log has its own proofs beside kovcfg's saves). The tests run as root; the other user is
// nobody (setpriv).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/proof.h"

namespace kov_proof {
namespace {

class trusted_paths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
};

// A record that leaves "ran" in the directory it runs in once it finds inbox/go.trg.
void write_telling_record(const fs::path& cfg) {
  write_record(cfg, {"--target-dir", "inbox", "--target", "go.trg", "--dos1", "touch ran",
                     "--detect-delay", "1"});
  fs::remove(cfg.parent_path() / "kovrec.log");
}

struct config_case {
  const char* label;
  fs::perms dir_mode;
  // Puts kov.cfg in `dir` (root's telling record, given to nobody or reached otherwise).
  void (*make)(const temp_dir& dir, const temp_dir& elsewhere);
  const char* refusal;  // after "kov: kov.cfg: "; nullptr: it is run
};

void PrintTo(const config_case& c, std::ostream* os) { *os << c.label; }

class trusted_config : public trusted_paths, public ::testing::WithParamInterface<config_case> {};

void owned_by_nobody(const temp_dir& dir, const temp_dir&) {
  write_telling_record(dir / "kov.cfg");
  ASSERT_EQ(::chown((dir / "kov.cfg").c_str(), nobody, nobody), 0);
}

// Before, `kov -C DIR` as root ran the commands of the kov.cfg nobody owned there, and the one
// nobody's link led to.
TEST_P(trusted_config, kov_runs_no_kov_cfg_another_user_could_have_put_there) {
  const config_case& c = GetParam();
  temp_dir dir, elsewhere, work;
  fs::create_directories(dir / "inbox");
  dir.write("inbox/go.trg", "");
  ASSERT_NO_FATAL_FAILURE(c.make(dir, elsewhere));
  fs::permissions(dir.path(), c.dir_mode);
  if (c.refusal == nullptr) {
    running_kov kov(work.path(), {"-C", dir.path().string()});
    EXPECT_TRUE(kov_e2e::eventually([&] { return dir.exists("ran"); })) << kov.err();
    return;
  }
  const run_result r = run({kov_binary, "-C", dir.path().string()}, work.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err, std::string("kov: kov.cfg: ") + c.refusal + "; nothing is run\n");
  EXPECT_FALSE(dir.exists("ran"));
  EXPECT_FALSE(elsewhere.exists("ran"));
}

INSTANTIATE_TEST_SUITE_P(
    kov, trusted_config,
    ::testing::Values(
        config_case{"nobodys_in_a_sticky_directory", fs::perms(01777), owned_by_nobody,
                    "another user (uid 65534) owns it, in a directory others may write to"},
        config_case{"nobodys_in_an_open_directory", fs::perms(0777), owned_by_nobody,
                    "another user (uid 65534) owns it, in a directory others may write to"},
        config_case{"through_nobodys_link", fs::perms(01777),
                    [](const temp_dir& dir, const temp_dir& elsewhere) {
                      write_telling_record(elsewhere / "real.cfg");
                      fs::permissions(dir.path(), fs::perms(01777));
                      ASSERT_NO_FATAL_FAILURE(
                          plant_link(dir.path(), elsewhere / "real.cfg", "kov.cfg"));
                    },
                    "not read through kov.cfg, a symbolic link another user owns in a "
                    "directory others may write to"},
        config_case{"every_user_may_write_it", fs::perms(0755),
                    [](const temp_dir& dir, const temp_dir&) {
                      write_telling_record(dir / "kov.cfg");
                      fs::permissions(dir / "kov.cfg", fs::perms(0666));
                    },
                    "every user may write it"},
        // What stays allowed: root's own kov.cfg where others may write, and nobody's where
        // only its owner (root, who chose it) may.
        config_case{
            "own_in_a_sticky_directory", fs::perms(01777),
            [](const temp_dir& dir, const temp_dir&) { write_telling_record(dir / "kov.cfg"); },
            nullptr},
        config_case{"nobodys_in_a_closed_directory", fs::perms(0755), owned_by_nobody, nullptr}),
    [](const auto& p) { return std::string(p.param.label); });

// -C through nobody's link in a directory others may write to: refused before anything is read
// there.
TEST_F(trusted_paths, kov_enters_no_directory_through_another_users_link) {
  temp_dir shared, theirs;
  write_telling_record(theirs / "kov.cfg");
  fs::create_directories(theirs / "inbox");
  theirs.write("inbox/go.trg", "");
  fs::permissions(shared.path(), fs::perms(01777));
  ASSERT_NO_FATAL_FAILURE(plant_link(shared.path(), theirs.path(), "jobs"));
  const run_result r = run({kov_binary, "-C", "jobs"}, shared.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err,
            "kov: cannot change to the directory jobs: not read through jobs, a symbolic link "
            "another user owns in a directory others may write to\n");
  EXPECT_FALSE(theirs.exists("ran"));
}

// A root job whose TARGET Directory `inbox` in a directory others may write to is missing, and
// nobody plants a link to a directory of root's in its place. Before, kov followed it, moved
// root's files out with the job's `mv %3 done/` and made its claims file there.
class planted_inbox : public trusted_paths, public ::testing::WithParamInterface<fs::perms> {
 protected:
  void SetUp() override {
    trusted_paths::SetUp();
    if (IsSkipped()) return;
    fs::permissions(shared.path(), GetParam());
    fs::create_directories(job / "done");
    write_record(job / "kov.cfg", {"--target-dir", (shared / "inbox").string(), "--target", "*.trg",
                                   "--dos1", "mv %3 done/", "--detect-delay", "1"});
    fs::remove(job / "kovrec.log");
    root_only.write("secret.trg", "root's\n");
    fs::permissions(root_only.path(), fs::perms(0700));
  }
  void plant() { ASSERT_NO_FATAL_FAILURE(plant_link(shared.path(), root_only.path(), "inbox")); }
  void expect_untouched() {
    EXPECT_TRUE(root_only.exists("secret.trg"));
    EXPECT_FALSE(job.exists("done/secret.trg"));
    EXPECT_FALSE(root_only.exists(kov_e2e::claim_lock_file));
  }
  temp_dir shared, job, root_only;
  const std::string refusal = "kov: cannot read the directory \"" + (shared / "inbox").string() +
                              "\": not read through inbox, a symbolic link another user owns "
                              "in a directory others may write to\n";
};

// Planted before kov starts: refused at once, status 1.
TEST_P(planted_inbox, before_the_start_is_refused_with_status_1) {
  ASSERT_NO_FATAL_FAILURE(plant());
  const run_result r = run({kov_binary}, job.path());
  EXPECT_EQ(r.status.code, 1) << describe(r.status);
  EXPECT_EQ(r.err, refusal);
  expect_untouched();
}

// Planted while kov runs: said once, and looked at again on every poll, so that nobody can end
// the runner by it; once a real inbox stands there, its files run.
TEST_P(planted_inbox, while_kov_runs_is_said_once_and_polled) {
  running_kov kov(job.path(), {});
  ASSERT_TRUE(kov_e2e::eventually([&] {
    return kov.err().find("No such file or directory") != std::string::npos;
  })) << kov.err();
  ASSERT_NO_FATAL_FAILURE(plant());
  ASSERT_TRUE(kov_e2e::eventually([&] { return kov.err().find(refusal) != std::string::npos; }))
      << kov.err();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // three polls
  expect_untouched();
  EXPECT_EQ(count_of(kov.err(), refusal), 1u) << kov.err();
  fs::remove(shared / "inbox");
  fs::create_directory(shared / "inbox");
  shared.write("inbox/a.trg", "");
  EXPECT_TRUE(kov_e2e::eventually([&] { return job.exists("done/a.trg"); })) << kov.err();
  expect_untouched();
  EXPECT_FALSE(kov.process->wait_exit(std::chrono::milliseconds(0)).has_value());
}

INSTANTIATE_TEST_SUITE_P(kov, planted_inbox, ::testing::Values(fs::perms(01777), fs::perms(0777)),
                         [](const auto& p) {
                           return std::string(p.param == fs::perms(01777) ? "sticky" : "open");
                         });

}  // namespace
}  // namespace kov_proof
