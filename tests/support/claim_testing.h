// What the claim tests share (tests/unit/claim_test.cc, and tests/proof/claim_users_test.cc for
// the cases that need another user): a fresh inbox, another runner's lock on an entry, runs as
// the unprivileged account.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/claim_policy.h"
#include "support/temp_dir.h"

namespace claim_testing {

namespace fs = std::filesystem;

// The byte that stands for the entry (not what it leads to) at `entry`.
inline off_t byte_of(const fs::path& entry) {
  struct stat st {};
  if (lstat(entry.c_str(), &st) != 0) return -1;
  return platform::claim_byte(st.st_ino);
}

// One lock on an entry's byte through a description of the lock file of its own, as another
// runner holds it.
class other_holder {
 public:
  other_holder(const fs::path& entry, short type) {
    fd_ = open((entry.parent_path() / platform::claim_file_name).c_str(),
               (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte_of(entry);
    range.l_len = 1;
    locked_ = fd_ >= 0 && range.l_start >= 0 && fcntl(fd_, F_OFD_SETLK, &range) == 0;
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

// Whether another runner could claim `entry` for writing right now.
inline bool free_to_claim(const fs::path& entry) { return other_holder(entry, F_WRLCK).locked(); }

inline std::string content_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The descriptors of this process that name `file`.
inline int descriptors_on(const fs::path& file) {
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) ++found;
  }
  return found;
}

// Gives this process a small limit of open files and uses up every descriptor under it (by
// copies of `fd`), so that the next open fails with "Too many open files". For a child process.
inline bool use_up_descriptors(int fd) {
  const struct rlimit few = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &few) != 0) return false;
  while (dup(fd) >= 0) {
  }
  return errno == EMFILE;
}

// Makes this process the user `uid` (with the group of the same number and no others), when
// it runs as root. False when it could not.
inline bool become(uid_t uid) {
  return geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                            setresuid(uid, uid, uid) == 0);
}

// Runs `body` in a child process as the user `uid` when the test runs as root (so that file
// permissions count), and gives its exit status.
inline int as_user(uid_t uid, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(become(uid) ? body() : 90);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The same as the unprivileged account.
inline int as_unprivileged(const std::function<int()>& body) { return as_user(65534, body); }

// Another user, in a process of its own, who opens the lock file `lock_file` (making it, mode
// 0600, when `make`) and locks all of it, as one who means to hold every file back; the lock
// stands until this is destroyed.
class stranger_lock {
 public:
  stranger_lock(uid_t uid, const fs::path& lock_file, short type, bool make = false) {
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      char got = 'n';
      if (become(uid)) {
        const int flags = (type == F_WRLCK ? O_RDWR : O_RDONLY) | (make ? O_CREAT | O_EXCL : 0);
        const int fd = open(lock_file.c_str(), flags, 0600);
        struct flock all {};
        all.l_type = type;
        all.l_whence = SEEK_SET;  // l_len 0: to the end, however far
        if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &all) == 0) got = 'y';
      }
      if (write(ready[1], &got, 1) != 1) _exit(1);
      char never;
      while (read(hold[0], &never, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char got = 'n';
    if (read(ready[0], &got, 1) == 1) locked_ = got == 'y';
    close(ready[0]);
  }
  ~stranger_lock() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  stranger_lock(const stranger_lock&) = delete;
  stranger_lock& operator=(const stranger_lock&) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool locked_ = false;
};

// Whether `program` can be run now (a file open for writing cannot: ETXTBSY).
inline bool runs(const fs::path& program) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(errno == ETXTBSY ? 41 : 42);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A fresh inbox the claims are taken in, open as the search holds it.
class claim_dir : public testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // the unprivileged cases read it too
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override { close(dir_fd); }

  fs::path touch(const std::string& name, const std::string& text = "data") {
    std::ofstream(dir / name) << text;
    return dir / name;
  }
  fs::path lock_file() const { return dir / platform::claim_file_name; }

  test_support::temp_dir tmp;
  fs::path dir;
  int dir_fd = -1;
};

}  // namespace claim_testing
