// What the claims and the path resolution do where another user is involved: an inbox or a lock
// file this runner may only read, a link a stranger owns. They need root (to act as the
// unprivileged account, to hand a link to another owner), as the proofs may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/claim_policy.h"
#include "platform/posix/claim.h"
#include "platform/posix/safe_path.h"
#include "support/claim_testing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::file_claim;
using namespace claim_testing;

// As root only: otherwise the "unprivileged" child is this same user, who may write the inbox.
class claim : public claim_dir {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    claim_dir::SetUp();
  }
};

// Whoever else holds the byte, and whether this runner may write the lock file or only read it:
// the file is passed over while the other holds it, and claimed once it has let go.
TEST_F(claim, passed_over_while_another_holds_it) {
  const fs::path file = touch("go.trg");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  {
    file_claim maker;  // makes the lock file, the root's, which the unprivileged may only read
    ASSERT_TRUE(maker.take(dir_fd, "go.trg"));
  }
  ASSERT_EQ(chmod(lock_file().c_str(), 0644), 0);
  for (const short other : {short{F_WRLCK}, short{F_RDLCK}}) {
    for (const bool writable : {true, false}) {
      SCOPED_TRACE("other " + std::string(other == F_WRLCK ? "writer" : "reader") +
                   (writable ? ", lock file writable" : ", lock file readable only"));
      const int fd = dir_fd;
      auto attempt = [&] {
        file_claim c;
        return c.take(fd, "go.trg") && c.held() ? 0 : 1;
      };
      {
        other_holder holder(file, other);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(writable ? attempt() : as_unprivileged(attempt), 1);
      }
      EXPECT_EQ(writable ? attempt() : as_unprivileged(attempt), 0);
      EXPECT_TRUE(free_to_claim(file));
    }
  }
  // The shared lock of a runner that may only read holds writers off while it stands.
  EXPECT_EQ(as_unprivileged([&] {
              file_claim c;
              if (!c.take(dir_fd, "go.trg") || !c.held()) return 1;
              return free_to_claim(file) ? 2 : 0;
            }),
            0);
}

// An inbox the runner may only read: no lock file can be made, and the file runs as a lone
// runner runs it, saying why.
TEST_F(claim, read_only_inbox_runs_unclaimed) {
  touch("go.trg");
  const int fd = dir_fd;
  EXPECT_EQ(as_unprivileged([&] {
              file_claim c;
              if (!c.take(fd, "go.trg")) return 1;
              if (c.held()) return 2;
              return c.trouble().find("cannot create") != std::string::npos ? 0 : 3;
            }),
            0);
  EXPECT_FALSE(fs::exists(lock_file()));
}

class resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link to another owner";
  }
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
  test_support::temp_dir dir;
};

// A stranger's link anywhere on the way, in a directory others may write to, refuses writing
// (reading still follows it); a missing last name is said to be missing, and through a link
// in such a directory refused as well.
TEST_F(resolve, a_strangers_link_on_the_way_refuses_writing) {
  fs::create_directory(dir.path() / "real");
  fs::permissions(dir.path(), fs::perms(01777));
  fs::create_directory_symlink("real", dir.path() / "theirs");
  ASSERT_EQ(::lchown(at("theirs").c_str(), 65534, 65534), 0);
  platform::resolved_path through, dangling;
  ASSERT_TRUE(platform::resolve_path(at("theirs/kov.log"), through));
  EXPECT_FALSE(through.exists);
  EXPECT_EQ(through.name, "kov.log");
  EXPECT_EQ(through.refusal,
            "not written through theirs, a symbolic link another user owns in a directory "
            "others may write to");
  fs::create_symlink("real/none", dir.path() / "mine");
  ASSERT_TRUE(platform::resolve_path(at("mine"), dangling));
  EXPECT_FALSE(dangling.exists);
  EXPECT_TRUE(dangling.via_link);
  EXPECT_EQ(dangling.refusal,
            "not created through mine's dangling symbolic link in a directory others may write "
            "to");
}

}  // namespace
