// The kov.cfg record: its bytes, the load sequence both programs run, and the atomic save.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config_io.h"
#include "support/config_file_fixture.h"
#include "support/messages.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

using config_testing::config_file;
using config_testing::file_bytes;
using config_testing::record_with_dos1;
using config_testing::write_bytes;

// The first-start path: the message hook fills out and the pause hook records its argument in
// slept, so the test sees both without a real wait.
TEST_F(config_file, missing_file_is_announced_created_zero_filled_and_read) {
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_TRUE(loaded.info.created);
  EXPECT_FALSE(loaded.info.read_only);
  EXPECT_EQ(out, messages::creating);
  EXPECT_THAT(slept, ElementsAre(2));
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
  config_record zero{};
  EXPECT_EQ(std::memcmp(&loaded.record, &zero, sizeof zero), 0);
}

// The lengths cover an empty file, a short one and one longer than the record. An empty file still
// counts as existing, so it is neither announced nor filled with zeros.
TEST_F(config_file, existing_file_of_any_length_loads_without_message_and_stays_unchanged) {
  for (std::size_t len : {0u, 10u, 884u, 1000u}) {
    std::vector<unsigned char> b(len, 'q');
    write_bytes(cfg(), b);
    out.clear();
    const load_result loaded = load_config({cfg().c_str(), hooks});
    EXPECT_TRUE(loaded.loaded) << len << ": " << loaded.error;
    EXPECT_FALSE(loaded.info.created);
    EXPECT_FALSE(loaded.info.read_only);
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_bytes(cfg()), b) << len;
    // The file is all 'q' with no terminator, so the load has to end the string itself in the last
    // byte of the 120-byte field: 10 bytes give length 10, while 884 and 1000 both give 119. This
    // happens in memory alone, as the file's bytes were just found unchanged.
    EXPECT_EQ(std::strlen(loaded.record.target_dir), len < 120 ? len : 119) << len;
  }
  // Unlike out, slept is not cleared between passes, so this one check covers all four lengths.
  EXPECT_TRUE(slept.empty());
}

TEST_F(config_file, a_directory_in_its_place_is_an_error_and_nothing_is_created) {
  fs::create_directory(cfg());
  const load_result loaded = load_config({cfg().c_str(), hooks});
  EXPECT_FALSE(loaded.loaded);
  EXPECT_EQ(loaded.error, cfg() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(cfg()));
  EXPECT_EQ(out, "");
}

// The message goes out before the creation is tried and the pause comes after it, so a failed
// creation leaves the message in out and nothing in slept.
TEST_F(config_file, a_place_where_it_cannot_be_created_is_an_error) {
  std::string path = (dir / "no-such-dir" / "kov.cfg").string();
  const load_result loaded = load_config({path.c_str(), hooks});
  EXPECT_FALSE(loaded.loaded);
  EXPECT_EQ(loaded.error, path + ": No such file or directory");
  EXPECT_EQ(out, messages::creating);
  EXPECT_TRUE(slept.empty());
}

TEST_F(config_file, a_creation_that_cannot_be_written_leaves_no_file_behind) {
  // A full disk, made here by a file-size limit of 0 in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit and the signal setting last as long as the process, so they are set in a child. With
  // SIGXFSZ ignored, the write returns an error instead of ending the process. A failed
  // expectation in the child would not reach the parent, so the result travels as the exit code,
  // and _exit skips the cleanup that belongs to the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    const load_result loaded = load_config({cfg().c_str(), quiet});
    ::_exit(!loaded.loaded && loaded.error == cfg() + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the load did not fail with the write's reason";
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(config_file, save_replaces_the_file_whole_and_keeps_its_permission_bits) {
  // The old file is longer than a record, so a save that merely wrote over its start would leave a
  // tail and a size of 1000.
  write_bytes(cfg(), std::vector<unsigned char>(1000, 'z'));
  ::chmod(cfg().c_str(), 0640);
  config_record c{};
  std::strcpy(c.target, "*.trg");
  c.enable_delay = 300;
  ASSERT_TRUE(save_config(c, cfg().c_str(), &err)) << err;
  auto b = file_bytes(cfg());
  ASSERT_EQ(b.size(), record_size);
  EXPECT_EQ(b[120], '*');
  // The delay is stored low byte first: 300 is 0x012C, so byte 882 holds 0x2C (44) and byte 883
  // holds 1.
  EXPECT_EQ(b[882], 300 & 0xff);
  EXPECT_EQ(b[883], 300 >> 8);
  struct stat st {};
  ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
  // Under the common umask of 022 a newly made file would get 0644, so 0640 shows that the bits
  // were carried over from the old file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(config_file, save_through_a_symbolic_link_replaces_the_file_it_names_and_keeps_owner) {
  fs::create_directory(dir / "real");
  fs::path real = dir / "real" / "kov.cfg";
  write_bytes(real, std::vector<unsigned char>(record_size, 0));
  const bool root = ::geteuid() == 0;  // only root can hand the file to another owner
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  // A relative link target is resolved from the link's own directory, so this names
  // dir/real/kov.cfg whatever the working directory is.
  fs::create_symlink("real/kov.cfg", cfg());
  config_record c{};
  std::strcpy(c.dos1, "via link");
  ASSERT_TRUE(save_config(c, cfg().c_str(), &err)) << err;
  // A rename onto the link's own path would have put a regular file in its place and left the real
  // one with its old bytes.
  EXPECT_TRUE(fs::is_symlink(cfg()));
  auto b = file_bytes(real);
  ASSERT_EQ(b.size(), record_size);
  EXPECT_EQ(b[240], 'v');
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // The count is taken in the real file's directory, where a temporary name for replacing that
  // file would stand.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(config_file, failed_save_reports_the_reason_and_leaves_what_was_there) {
  config_record c{};
  std::string missing = (dir / "gone" / "kov.cfg").string();
  EXPECT_FALSE(save_config(c, missing.c_str(), &err));
  EXPECT_EQ(err, missing + ": No such file or directory");

  // Second case: the path exists but cannot be replaced by a file. The full comparison of err also
  // shows that the new reason replaces the earlier one instead of being added to it.
  fs::create_directory(cfg());
  EXPECT_FALSE(save_config(c, cfg().c_str(), &err));
  EXPECT_EQ(err, cfg() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(cfg()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(config_file, save_creates_a_missing_file_with_the_mode_the_umask_leaves) {
  config_record c{};
  std::strcpy(c.dos2, "new");
  // A new file starts from 0666 less the mask: 022 gives 0644, 077 gives 0600 and 0 gives 0666.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // Without this, later passes would save over the previous pass's file and keep its mode
    // instead of taking one from the new mask.
    fs::remove(cfg());
    const mode_t before = ::umask(mask);
    // The result is held until the umask is restored, because a failing ASSERT returns at once and
    // would leave the changed mask to the tests that follow.
    const bool saved = save_config(c, cfg().c_str(), &err);
    ::umask(before);
    ASSERT_TRUE(saved) << err;
    auto b = file_bytes(cfg());
    ASSERT_EQ(b.size(), record_size);
    EXPECT_EQ(b[368], 'n');
    struct stat st {};
    ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(config_file, a_creation_killed_midway_leaves_no_kov_cfg) {
  // A file-size limit of 0 with SIGXFSZ at its default ends the process at its first write.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    (void)load_config({cfg().c_str(), quiet});
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If the write did not end the child, it would reach its exit with code 3 and this check would
  // fail, so the later ones cannot pass without an interrupted creation.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the creation was not cut short by its write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // Only a temporary name may be left; the next start finds no kov.cfg and creates it whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cfg())));
  // The parent has no size limit, so this load stands for the next start; a temporary name left by
  // the child must not stop it.
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
}

TEST_F(config_file, creation_never_replaces_a_file_that_appears_meanwhile) {
  // The file appears during the creation message, after the first open found none.
  const std::vector<unsigned char> theirs(record_size, 'T');
  // The message hook serves as the moment of the race, since it runs after the file was found
  // missing and before the new one is put in place.
  load_hooks racing{[&](const char*) { write_bytes(cfg(), theirs); }, [](unsigned short) {}};
  const load_result loaded = load_config({cfg().c_str(), racing});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  // Losing the race is not an error: the load succeeds with the other program's record and reports
  // that it created nothing.
  EXPECT_FALSE(loaded.info.created);
  EXPECT_EQ(file_bytes(cfg()), theirs);
  EXPECT_EQ(loaded.record.dos1[0], 'T');
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(config_file, a_kov_cfg_that_is_a_link_is_resolved_once_when_it_is_loaded) {
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  write_bytes(dir / "a" / "kov.cfg", std::vector<unsigned char>(record_size, 0));
  write_bytes(dir / "b" / "kov.cfg", std::vector<unsigned char>(record_size, 0));
  fs::create_symlink("a/kov.cfg", cfg());
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  const config_place& place = loaded.place;
  // The link now names another file: the save still goes to the one that was loaded.
  fs::remove(cfg());
  fs::create_symlink("b/kov.cfg", cfg());
  // The save is given the place from the load, not the path; the path would be resolved anew and
  // lead to b.
  ASSERT_TRUE(save_config(record_with_dos1("to a"), place, &err)) << err;
  EXPECT_EQ(file_bytes(dir / "a" / "kov.cfg")[240], 't');
  EXPECT_EQ(file_bytes(dir / "b" / "kov.cfg"), std::vector<unsigned char>(record_size, 0));
  EXPECT_TRUE(fs::is_symlink(cfg()));
}

TEST_F(config_file, save_of_a_file_with_two_names_reaches_both) {
  write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
  fs::create_hard_link(cfg(), dir / "other-name.cfg");
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  const config_place& place = loaded.place;
  // Renaming a new file over one name would leave the other on the old contents, so the save has
  // to write into the existing file.
  ASSERT_TRUE(save_config(record_with_dos1("both"), place, &err)) << err;
  EXPECT_EQ(file_bytes(cfg())[240], 'b');
  EXPECT_EQ(file_bytes(dir / "other-name.cfg"), file_bytes(cfg()));
  // A count still at 2 shows that the names share one file, which equal bytes alone would not
  // prove.
  EXPECT_EQ(fs::hard_link_count(cfg()), 2u);
}

}  // namespace
