// What the claims and the path resolution do where another user is involved: an inbox or a lock
// file this runner may only read, a link a stranger owns. They need root (to act as the
// unprivileged account, to hand a link to another owner), as the proofs may.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/claim_policy.h"
#include "platform/posix/linux/claim.h"
#include "platform/posix/linux/safe_path.h"
#include "support/claim_testing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::file_claim;
using namespace claim_testing;

// Users without an account, as an inbox's owner and as a third party; the stranger is the
// unprivileged account.
constexpr uid_t owner = 61000, third_user = 61001, stranger = 65534;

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
    file_claim maker;  // makes the lock file
    ASSERT_TRUE(maker.take(dir_fd, "go.trg"));
  }
  // A third user's (one who once made it), which the unprivileged may only read and which no
  // runner here may mend.
  ASSERT_EQ(chown(lock_file().c_str(), third_user, third_user), 0);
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

// Root's runner on another user's inbox gives the lock file it makes (or one an older runner
// left root's) to the inbox's owner, so that the owner's runners claim in it too rather than
// run each file beside root's; a runner that cannot open the lock file that stands there
// passes the file over and says why.
TEST_F(claim, runners_of_root_and_of_the_inbox_owner_claim_in_one_lock_file) {
  ASSERT_EQ(chown(dir.c_str(), stranger, stranger), 0);
  const fs::path file = touch("go.trg");
  touch("other.trg");
  const int fd = dir_fd;
  for (const bool left_by_an_older_runner : {false, true}) {
    SCOPED_TRACE(left_by_an_older_runner ? "left root's 0600" : "made now");
    fs::remove(lock_file());
    if (left_by_an_older_runner) {
      ASSERT_EQ(close(open(lock_file().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      // Before root's runner comes: the owner's runner may not open it, and runs nothing.
      EXPECT_EQ(as_unprivileged([&] {
                  file_claim c;
                  if (c.take(fd, "go.trg")) return c.held() ? 1 : 2;  // 2: unclaimed
                  return c.refusal().find("cannot open " + std::string(platform::claim_file_name) +
                                          ": Permission denied") != std::string::npos
                             ? 0
                             : 3;
                }),
                0);
    }
    file_claim roots;
    ASSERT_TRUE(roots.take(dir_fd, "go.trg"));
    ASSERT_TRUE(roots.held());
    struct stat st {};
    ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, stranger);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(as_unprivileged([&] {
                file_claim c;
                if (c.take(fd, "go.trg") || !c.refusal().empty()) return 1;  // root holds it
                return c.take(fd, "other.trg") && c.held() ? 0 : 2;
              }),
              0);
    EXPECT_FALSE(free_to_claim(file));
  }
}

// No one who may only drop files into an inbox, or only read it, can hold its files back
// through the lock file: in a sticky drop box it is the owner's alone, a mode it was once given
// is set back before the next claim, and one a dropper made first is moved aside. A dropper's
// own runner there passes the files over, making nothing.
TEST_F(claim, no_dropper_nor_reader_can_hold_the_files_back) {
  const struct {
    const char* what;
    mode_t inbox;
    std::function<void()> before;
    short lock;  // the stranger's, over the whole lock file
    bool makes;  // the stranger makes the lock file first
  } cases[] = {
      {"a stranger locks all of a drop box's lock file", 01777, {}, F_WRLCK, false},
      {"a reader locks all of a lock file once made readable", 0755,
       [&] { ASSERT_EQ(chmod(lock_file().c_str(), 0644), 0); }, F_RDLCK, false},
      {"a dropper makes the lock file first in a drop box", 01777, {}, F_WRLCK, true},
  };
  const fs::path file = touch("go.trg");
  const int fd = dir_fd;
  const auto owner_claims = [&] {
    return as_user(owner, [&] {
      file_claim c;
      return c.take(fd, "go.trg") && c.held() ? 0 : 1;
    });
  };
  ASSERT_EQ(chown(dir.c_str(), owner, owner), 0);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(lock_file());
    ASSERT_EQ(chmod(dir.c_str(), k.inbox), 0);
    if (!k.makes) {
      ASSERT_EQ(owner_claims(), 0);  // the lock file stands
      if (k.before) k.before();
      ASSERT_EQ(owner_claims(), 0);  // a claim, since
    }
    stranger_lock theirs(stranger, lock_file(), k.lock, k.makes);
    EXPECT_EQ(theirs.locked(), k.makes);  // only in a file of their own
    EXPECT_EQ(owner_claims(), 0);
    EXPECT_TRUE(free_to_claim(file));
  }
  for (const bool lock_file_there : {true, false}) {
    SCOPED_TRACE(lock_file_there ? "the dropper's runner, lock file there" : "none there");
    fs::remove(lock_file());
    if (lock_file_there) {
      ASSERT_EQ(owner_claims(), 0);
    }
    EXPECT_EQ(as_unprivileged([&] {
                file_claim c;
                if (c.take(fd, "go.trg")) return 1;
                return c.refusal().empty() ? 2 : 0;
              }),
              0);
    EXPECT_EQ(fs::exists(lock_file()), lock_file_there);
  }
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

// On a read-only file system no lock file can ever be made: the files run unclaimed, saying
// why, whether no lock file stands there or something that cannot be one (which cannot be moved
// aside there either). In a mount namespace of a child's own, so that nothing else sees it.
TEST_F(claim, a_read_only_file_system_runs_the_files_unclaimed) {
  const fs::path ro = dir / "ro";
  fs::create_directory(ro);
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO under the lock file's name" : "no lock file");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", ro.c_str(), "tmpfs", 0, nullptr) != 0)
        _exit(20);
      std::ofstream(ro / "go.trg") << "x";
      if (fifo && mkfifo((ro / platform::claim_file_name).c_str(), 0666) != 0) _exit(21);
      if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) _exit(22);
      const int fd = open(ro.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      file_claim c;
      if (!c.take(fd, "go.trg")) _exit(1);
      if (c.held()) _exit(2);
      _exit(c.trouble().find("Read-only file system") != std::string::npos ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) >= 20) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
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
  platform::posix::resolved_path through, dangling;
  ASSERT_TRUE(platform::posix::resolve_path(at("theirs/kov.log"), through));
  EXPECT_FALSE(through.exists);
  EXPECT_EQ(through.name, "kov.log");
  EXPECT_EQ(through.refusal,
            "not written through theirs, a symbolic link another user owns in a directory "
            "others may write to");
  fs::create_symlink("real/none", dir.path() / "mine");
  ASSERT_TRUE(platform::posix::resolve_path(at("mine"), dangling));
  EXPECT_FALSE(dangling.exists);
  EXPECT_TRUE(dangling.via_link);
  EXPECT_EQ(dangling.refusal,
            "not created through mine's dangling symbolic link in a directory others may write "
            "to");
}

}  // namespace
