// The load and save of kov.cfg where another user or a mount is involved: these need root, as
// the proofs run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "config/config_io.h"
#include "support/config_file_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using config_testing::config_file;
using config_testing::file_bytes;
using config_testing::record_with_dos1;
using config_testing::write_bytes;

// Runs `body` in a child process as the unprivileged user 65534; its result, and the reason
// it gives, come back through a pipe.
bool as_nobody(const std::function<bool(std::string&)>& body, std::string& reason) {
  // The child writes its reason to fds[1] and the parent reads fds[0]. The parent must close its
  // own copy of fds[1] before reading, or the read loop would never see the end of the pipe.
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
    // The groups go before the user id: once the uid is given up, the process may no longer change
    // them. Setting the real, effective and saved ids together leaves no way back to root.
    bool ok = ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
              ::setresuid(65534, 65534, 65534) == 0;
    if (!ok)
      why = "cannot become user 65534";
    else
      ok = body(why);
    ssize_t n = ::write(fds[1], why.data(), why.size());
    (void)n;
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[512];
  reason.clear();
  // Reads up to the end of the pipe before waiting, so a reason longer than the buffer arrives
  // whole and the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reason.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure too, with whatever reason it had written by
  // then.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_as_nobody(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Root has kov.cfg loaded in a directory another user may write; that user puts something else
// under its name before the save.
TEST_F(config_file, save_refuses_a_kov_cfg_replaced_since_it_was_loaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::temp_dir root_only;  // 0700, root's
  const fs::path secret = root_only / "bashrc";
  write_bytes(secret, std::vector<unsigned char>(40, 'S'));
  fs::permissions(root_only.path(), fs::perms(0755));
  // Write permission for all without the sticky bit lets user 65534 rename over or delete root's
  // kov.cfg.
  fs::permissions(dir, fs::perms(0777));
  struct replace_case {
    const char* name;
    std::string command;  // run as user 65534 in the directory
  };
  const replace_case cases[] = {
      {"symbolic_link_to_a_root_file", "ln -sfn " + secret.string() + " kov.cfg"},
      {"another_file", "echo mine >new && mv -f new kov.cfg"},
      {"removed", "rm -f kov.cfg"},
  };
  for (const replace_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    // Removes what the case before left under the name. For the symbolic link this takes away the
    // link itself, so the write below makes a new file instead of going through it to the secret.
    fs::remove(cfg());
    write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
    const load_result loaded = load_config({cfg().c_str(), hooks});
    ASSERT_TRUE(loaded.loaded) << loaded.error;
    const config_place& place = loaded.place;
    // The inner sh runs as user 65534 and handles the redirection and the && itself; unquoted,
    // they would be handled by root's outer shell. The command stands inside double quotes, so it
    // must not contain any itself.
    run_as_nobody("sh -c \"cd " + dir.string() + " && " + rc.command + "\"");
    // Read after the swap, so that the comparison below shows whether the save touched what the
    // other user put there.
    const std::string replaced = test_support::read_file(cfg());
    EXPECT_FALSE(save_config(record_with_dos1("chosen"), place, &err));
    EXPECT_EQ(err, cfg() + " changed since it was loaded");
    EXPECT_EQ(test_support::read_file(secret), std::string(40, 'S'));
    EXPECT_TRUE(test_support::read_file(cfg()) == replaced) << "kov.cfg was written";
    // Nothing of the save is left beside it.
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().rfind("kov.cfg.", 0), std::string::npos) << e.path();
  }
}

// Saves by a user who may write kov.cfg but not replace it: the record goes into the file.
TEST_F(config_file, save_writes_in_place_where_the_file_may_be_written_but_not_replaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct in_place_case {
    const char* name;
    fs::perms dir_mode;
  };
  const in_place_case cases[] = {
      {"directory_the_user_cannot_write", fs::perms(0755)},
      // A new file may be made, but root's kov.cfg may not be renamed over.
      {"sticky_directory", fs::perms(01777)},
  };
  for (const in_place_case& ic : cases) {
    SCOPED_TRACE(ic.name);
    fs::remove(cfg());
    write_bytes(cfg(), std::vector<unsigned char>(1000, 'o'));
    // Set by chmod because the umask may have cleared write bits when the file was made. The file
    // stays root's, but user 65534 may write it.
    ASSERT_EQ(::chmod(cfg().c_str(), 0666), 0);
    fs::permissions(dir, ic.dir_mode);
    struct stat before {};
    ASSERT_EQ(::stat(cfg().c_str(), &before), 0);
    std::string reason;
    const std::string path = cfg();
    EXPECT_TRUE(as_nobody(
        [&](std::string& why) {
          load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
          const load_result loaded = load_config({path.c_str(), quiet});
          if (!loaded.loaded) why = loaded.error;
          // The place is used only after a successful load; otherwise `why` keeps the load's error
          // for the parent to print.
          return loaded.loaded && save_config(record_with_dos1("in place"), loaded.place, &why);
        },
        reason))
        << reason;
    auto b = file_bytes(cfg());
    ASSERT_EQ(b.size(), record_size);
    // Offset 240 holds the first letter of dos1, here the 'i' of "in place"; the old content was
    // all 'o'.
    EXPECT_EQ(b[240], 'i');
    struct stat after {};
    ASSERT_EQ(::stat(cfg().c_str(), &after), 0);
    // The same inode, with root still its owner, shows that the file was written in place: a new
    // file renamed over it would have another inode and belong to user 65534.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

// A child mounts a tmpfs over the test directory, puts a kov.cfg in it, makes it read-only and
// tries the save. The message comes back through a pipe and is compared in the parent.
TEST_F(config_file, save_on_a_read_only_file_system_says_so) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  // In a mount namespace of its own, so nothing of it is seen outside the child.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = cfg();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Ends the child with its result: 0 when the save was refused, with its message as the text; 1
    // when the load failed or the save went through; 2 when mounting was not possible, which skips
    // the test.
    auto report = [&](const std::string& text, int code) {
      ssize_t n = ::write(fds[1], text.data(), text.size());
      (void)n;
      ::_exit(code);
    };
    // A new namespace alone is not enough: where "/" is a shared mount, mounts made in the child
    // would still spread to the parent's namespace. Making the whole tree private stops that
    // before the tmpfs is mounted.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0)
      report(std::string("mount: ") + std::strerror(errno), 2);
    // Has to come between the two mounts: the tmpfs starts empty and hides the directory's own
    // files, and after the remount nothing can be written.
    write_bytes(path, std::vector<unsigned char>(record_size, 0));
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      report(std::string("remount: ") + std::strerror(errno), 2);
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    const load_result loaded = load_config({path.c_str(), quiet});
    if (!loaded.loaded) report("load: " + loaded.error, 1);
    std::string why;
    if (save_config(record_with_dos1("x"), loaded.place, &why)) report("saved", 1);
    report(why, 0);
  }
  ::close(fds[1]);
  std::string reason;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reason.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << reason;
  EXPECT_EQ(WEXITSTATUS(status), 0) << reason;
  EXPECT_EQ(reason, path + ": Read-only file system");
}

TEST_F(config_file, save_of_a_bind_mounted_kov_cfg_writes_the_mounted_file) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file";
  // As in a container: the file comes from elsewhere, so its name cannot be renamed over.
  test_support::temp_dir host;
  const fs::path source = host / "kov.cfg";
  write_bytes(source, std::vector<unsigned char>(record_size, 0));
  // A bind mount of a file needs an existing file to mount on. This one lies under the mount in
  // the child and stays visible in the parent.
  write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
  const std::string path = cfg();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    const load_result loaded = load_config({path.c_str(), quiet});
    std::string why;
    ::_exit(loaded.loaded && save_config(record_with_dos1("mounted"), loaded.place, &why) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
  // The parent is outside the child's namespace, so cfg() names the file underneath, which must
  // still be all zeros, while the source holds the 'm' of "mounted".
  EXPECT_EQ(file_bytes(source)[240], 'm');
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
  // The directory itself is shared with the child, so a temporary file left by the save would be
  // counted here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
