// The claim on a found file, on a real temporary directory: other open file descriptions of
// the same file stand in for the other runners.
#include "platform/posix/claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "platform/posix/search.h"

namespace {

namespace fs = std::filesystem;
using platform::ffblk;
using platform::posix::claim_offset;
using platform::posix::file_claim;
namespace posix = platform::posix;

// One lock on the claim's byte through a description of its own, as another runner holds it.
class other_holder {
 public:
  other_holder(const fs::path& file, short type) {
    fd_ = open(file.c_str(), (type == F_WRLCK ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = claim_offset;
    range.l_len = 1;
    locked_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
  }
  ~other_holder() {
    if (fd_ >= 0) close(fd_);
  }
  other_holder(const other_holder&) = delete;
  other_holder& operator=(const other_holder&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Whether another runner could claim `file` for writing right now.
bool free_to_claim(const fs::path& file) { return other_holder(file, F_WRLCK).locked(); }

std::string content_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child process as the unprivileged account when the test runs as root (so
// that file permissions count), and gives its exit status.
int as_unprivileged(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(90);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class claim : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kov_claim_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the unprivileged cases read it too
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override {
    close(dir_fd);
    fs::remove_all(dir);
  }

  fs::path touch(const std::string& name, const std::string& text = "data") {
    std::ofstream(dir / name) << text;
    return dir / name;
  }

  fs::path dir;
  int dir_fd = -1;
};

TEST_F(claim, held_from_take_to_release_and_exclusive_meanwhile) {
  const fs::path file = touch("go.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  EXPECT_TRUE(c.held());
  EXPECT_FALSE(free_to_claim(file));
  EXPECT_FALSE(other_holder(file, F_RDLCK).locked());  // not even a reader gets in
  file_claim second;
  EXPECT_FALSE(second.take(dir_fd, "go.trg"));
  EXPECT_FALSE(second.held());
  c.release();
  EXPECT_FALSE(c.held());
  EXPECT_TRUE(free_to_claim(file));
  EXPECT_TRUE(second.take(dir_fd, "go.trg"));  // released: claimed again
}

// Whoever else holds the byte, and whether this runner may write the file or only read it:
// the file is passed over while the other holds it, and claimed once it has let go.
TEST_F(claim, passed_over_while_another_holds_it) {
  const struct {
    short other;
    bool writable;
  } cases[] = {
      {F_WRLCK, true},
      {F_RDLCK, true},
      {F_WRLCK, false},
      {F_RDLCK, false},  // two readers: a shared lock is no claim while another stands beside
  };
  const fs::path file = touch("go.trg");
  for (const auto& k : cases) {
    SCOPED_TRACE("other " + std::string(k.other == F_WRLCK ? "writer" : "reader") +
                 (k.writable ? ", writable" : ", readable only"));
    auto candidate = [&] {
      file_claim::candidate cand;
      cand.fd = open(file.c_str(), (k.writable ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      cand.writable = k.writable;
      return cand;
    };
    file_claim c;
    {
      other_holder other(file, k.other);
      ASSERT_TRUE(other.locked());
      EXPECT_FALSE(c.settle(candidate(), dir_fd, "go.trg"));
      EXPECT_FALSE(c.held());
    }
    EXPECT_TRUE(c.settle(candidate(), dir_fd, "go.trg"));
    EXPECT_TRUE(c.held());
    EXPECT_FALSE(free_to_claim(file));
  }
}

// The name given to another file between the open and the lock: the file opened is not the one
// the name stands for any more, so nothing is claimed, and no lock stays behind on either file.
TEST_F(claim, name_replaced_between_open_and_lock_is_not_claimed) {
  const fs::path file = touch("go.trg", "old");
  const fs::path moved = dir / "old.done";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "moved away only");
    touch("go.trg", "old");
    file_claim::candidate cand = file_claim::open_candidate(dir_fd, "go.trg");
    ASSERT_GE(cand.fd, 0);
    fs::rename(file, moved);
    if (replaced) touch("go.trg", "new");
    file_claim c;
    EXPECT_FALSE(c.settle(cand, dir_fd, "go.trg"));
    EXPECT_FALSE(c.held());
    EXPECT_TRUE(free_to_claim(moved));
    if (replaced) {
      EXPECT_TRUE(free_to_claim(file));
      EXPECT_TRUE(c.take(dir_fd, "go.trg"));  // the new file is a file of its own
      EXPECT_EQ(content_of(file), "new");
    }
    fs::remove(moved);
  }
}

// Gone between the match and the claim, or under the name now something that is no regular
// file: passed over, and opening it neither blocks nor claims anything.
TEST_F(claim, nothing_claimable_under_the_name_is_passed_over) {
  ASSERT_EQ(mkfifo((dir / "pipe.trg").c_str(), 0644), 0);
  fs::create_directory(dir / "sub.trg");
  touch("real");
  fs::create_symlink(dir / "missing", dir / "dangling.trg");
  for (const char* name : {"missing.trg", "pipe.trg", "sub.trg", "dangling.trg"}) {
    SCOPED_TRACE(name);
    file_claim c;
    EXPECT_FALSE(c.take(dir_fd, name));
    EXPECT_FALSE(c.held());
  }
}

// A link to a regular file is found by the search, so it is claimed too, on the file it leads
// to.
TEST_F(claim, link_claims_the_file_it_leads_to) {
  const fs::path file = touch("real");
  fs::create_symlink(file, dir / "link.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "link.trg"));
  EXPECT_FALSE(free_to_claim(file));
}

// A command works on the claimed file as if nothing held it: reads, writes, renames and
// removes it; and the claim itself changes nothing in the file.
TEST_F(claim, commands_use_the_file_freely_while_it_is_claimed) {
  const fs::path file = touch("go.trg", "0123456789");
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  c.release();
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  // In a process of its own, as a launched command is.
  pid_t pid = fork();
  if (pid == 0) {
    if (content_of(file) != "0123456789") _exit(1);
    int fd = open(file.c_str(), O_RDWR | O_APPEND);
    if (fd < 0 || write(fd, "ab", 2) != 2) _exit(2);
    close(fd);
    if (ftruncate(open(file.c_str(), O_WRONLY), 12) != 0) _exit(4);
    if (content_of(file) != "0123456789ab") _exit(5);
    if (rename(file.c_str(), (file.string() + ".moved").c_str()) != 0) _exit(6);
    if (unlink((file.string() + ".moved").c_str()) != 0) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(c.held());
}

// The claim's descriptor never reaches a launched command.
TEST_F(claim, descriptor_is_not_inherited) {
  const fs::path file = touch("go.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != file) continue;
    ++found;
    const int fd = std::atoi(e.path().filename().c_str());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(found, 1);
}

// A file the runner may only read is still found, and claimed with a read lock that holds
// against writers; a file it can neither read nor write is found unclaimed.
TEST_F(claim, file_the_runner_cannot_write) {
  const fs::path readable = touch("read.trg");
  const fs::path closed = touch("closed.trg");
  ASSERT_EQ(chmod(readable.c_str(), 0444), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0000), 0);
  const int fd = dir_fd;
  EXPECT_EQ(as_unprivileged([&] {
              file_claim::candidate cand = file_claim::open_candidate(fd, "read.trg");
              if (cand.fd < 0 || cand.writable || cand.gone) return 1;
              file_claim c;
              if (!c.settle(cand, fd, "read.trg") || !c.held()) return 2;
              if (free_to_claim(readable)) return 3;  // a writer is held off
              file_claim none;
              if (!none.take(fd, "closed.trg") || none.held()) return 4;
              return 0;
            }),
            0);
}

// The search with the claims: several passes over one directory at once, as several runners
// make them, each find a different file, go on to the next match past the others' files, and
// find a file again once its claim is let go.
TEST_F(claim, passes_at_once_share_out_the_files) {
  touch("a.trg");
  touch("b.trg");
  const std::string pattern = (dir / "*.trg").string();
  ffblk first, second, third;
  ASSERT_EQ(posix::findfirst(pattern.c_str(), first, 0), 0);
  ASSERT_EQ(posix::findfirst(pattern.c_str(), second, 0), 0);
  const std::string one = first.ff_name, two = second.ff_name;
  EXPECT_NE(one, two);
  EXPECT_EQ(posix::findfirst(pattern.c_str(), third, 0), -1);  // both claimed
  // The first runner searches on: its own file is let go, the other one is passed over.
  EXPECT_EQ(posix::findnext(first), -1);
  ASSERT_EQ(posix::findfirst(pattern.c_str(), third, 0), 0);
  EXPECT_EQ(std::string(third.ff_name), one);
  // Ending a pass lets go as well.
  EXPECT_EQ(posix::findnext(second), -1);
  ffblk fourth;
  ASSERT_EQ(posix::findfirst(pattern.c_str(), fourth, 0), 0);
  EXPECT_EQ(std::string(fourth.ff_name), two);
}

}  // namespace
