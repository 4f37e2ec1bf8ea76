// The kov.cfg record: its bytes, the load sequence both programs run, and the atomic save.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "config/config_record.h"
#include "support/messages.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

std::vector<unsigned char> file_bytes(const fs::path& p) {
  const std::string text = test_support::read_file(p);
  return {text.begin(), text.end()};
}

void write_bytes(const fs::path& p, const std::vector<unsigned char>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// kov.cfg in a fresh directory, with the load sequence's output and sleeps recorded.
struct config_file : ::testing::Test {
  test_support::temp_dir tmp;
  const fs::path& dir = tmp.path();
  std::string out;
  std::vector<unsigned> slept;
  load_hooks hooks{[this](const char* s) { out += s; },
                   [this](unsigned short s) { slept.push_back(s); }};
  std::string err;

  std::string cfg() const { return (dir / "kov.cfg").string(); }
};

TEST_F(config_file, missing_file_is_announced_created_zero_filled_and_read) {
  config_record c{};
  std::memset(&c, 0x55, sizeof c);
  load_info info;
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), &info, &err)) << err;
  EXPECT_TRUE(info.created);
  EXPECT_FALSE(info.read_only);
  EXPECT_EQ(out, messages::creating);
  EXPECT_THAT(slept, ElementsAre(2));
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
  config_record zero{};
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

TEST_F(config_file, existing_file_of_any_length_loads_without_message_and_stays_unchanged) {
  for (std::size_t len : {0u, 10u, 884u, 1000u}) {
    std::vector<unsigned char> b(len, 'q');
    write_bytes(cfg(), b);
    config_record c{};
    out.clear();
    load_info info{true, true};
    EXPECT_TRUE(load_config(c, hooks, cfg().c_str(), &info, &err)) << len << ": " << err;
    EXPECT_FALSE(info.created);
    EXPECT_FALSE(info.read_only);
    EXPECT_EQ(out, "");
    EXPECT_EQ(file_bytes(cfg()), b) << len;
    EXPECT_EQ(std::strlen(c.target_dir), len < 120 ? len : 119) << len;
  }
  EXPECT_TRUE(slept.empty());
}

TEST_F(config_file, a_directory_in_its_place_is_an_error_and_nothing_is_created) {
  fs::create_directory(cfg());
  config_record c{};
  EXPECT_FALSE(load_config(c, hooks, cfg().c_str(), nullptr, &err));
  EXPECT_EQ(err, cfg() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(cfg()));
  EXPECT_EQ(out, "");
}

TEST_F(config_file, a_place_where_it_cannot_be_created_is_an_error) {
  std::string path = (dir / "no-such-dir" / "kov.cfg").string();
  config_record c{};
  EXPECT_FALSE(load_config(c, hooks, path.c_str(), nullptr, &err));
  EXPECT_EQ(err, path + ": No such file or directory");
  EXPECT_EQ(out, messages::creating);
  EXPECT_TRUE(slept.empty());
}

TEST_F(config_file, a_creation_that_cannot_be_written_leaves_no_file_behind) {
  // A full disk, made here by a file-size limit of 0 in a child process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    config_record c{};
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    std::string reason;
    const bool ok = load_config(c, quiet, cfg().c_str(), nullptr, &reason);
    ::_exit(!ok && reason == cfg() + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the load did not fail with the write's reason";
  EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(config_file, save_replaces_the_file_whole_and_keeps_its_permission_bits) {
  write_bytes(cfg(), std::vector<unsigned char>(1000, 'z'));
  ::chmod(cfg().c_str(), 0640);
  config_record c{};
  std::strcpy(c.target, "*.trg");
  c.enable_delay = 300;
  ASSERT_TRUE(save_config(c, cfg().c_str(), &err)) << err;
  auto b = file_bytes(cfg());
  ASSERT_EQ(b.size(), record_size);
  EXPECT_EQ(b[120], '*');
  EXPECT_EQ(b[882], 300 & 0xff);
  EXPECT_EQ(b[883], 300 >> 8);
  struct stat st {};
  ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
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
  fs::create_symlink("real/kov.cfg", cfg());
  config_record c{};
  std::strcpy(c.dos1, "via link");
  ASSERT_TRUE(save_config(c, cfg().c_str(), &err)) << err;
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

TEST_F(config_file, failed_save_reports_the_reason_and_leaves_what_was_there) {
  config_record c{};
  std::string missing = (dir / "gone" / "kov.cfg").string();
  EXPECT_FALSE(save_config(c, missing.c_str(), &err));
  EXPECT_EQ(err, missing + ": No such file or directory");

  fs::create_directory(cfg());
  EXPECT_FALSE(save_config(c, cfg().c_str(), &err));
  EXPECT_EQ(err, cfg() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(cfg()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(config_file, save_creates_a_missing_file_with_the_mode_the_umask_leaves) {
  config_record c{};
  std::strcpy(c.dos2, "new");
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove(cfg());
    const mode_t before = ::umask(mask);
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
    config_record c{};
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    std::string reason;
    load_config(c, quiet, cfg().c_str(), nullptr, &reason);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the creation was not cut short by its write";
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  // Only a temporary name may be left; the next start finds no kov.cfg and creates it whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cfg())));
  config_record c{};
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), nullptr, &err)) << err;
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
}

TEST_F(config_file, creation_never_replaces_a_file_that_appears_meanwhile) {
  // The file appears during the creation message, after the first open found none.
  const std::vector<unsigned char> theirs(record_size, 'T');
  load_hooks racing{[&](const char*) { write_bytes(cfg(), theirs); }, [](unsigned short) {}};
  config_record c{};
  load_info info{true, true};
  ASSERT_TRUE(load_config(c, racing, cfg().c_str(), &info, &err)) << err;
  EXPECT_FALSE(info.created);
  EXPECT_EQ(file_bytes(cfg()), theirs);
  EXPECT_EQ(c.dos1[0], 'T');
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Runs `body` in a child process as the unprivileged user 65534; its result, and the reason
// it gives, come back through a pipe.
bool as_nobody(const std::function<bool(std::string&)>& body, std::string& reason) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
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
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reason.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_as_nobody(const std::string& command) {
  const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

config_record record_with_dos1(const char* text) {
  config_record c{};
  std::strcpy(c.dos1, text);
  return c;
}

// Root has kov.cfg loaded in a directory another user may write; that user puts something else
// under its name before the save.
TEST_F(config_file, save_refuses_a_kov_cfg_replaced_since_it_was_loaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test_support::temp_dir root_only;  // 0700, root's
  const fs::path secret = root_only / "bashrc";
  write_bytes(secret, std::vector<unsigned char>(40, 'S'));
  fs::permissions(root_only.path(), fs::perms(0755));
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
    fs::remove(cfg());
    write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
    config_record c{};
    config_place place;
    ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), nullptr, &err, &place)) << err;
    run_as_nobody("sh -c \"cd " + dir.string() + " && " + rc.command + "\"");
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

TEST_F(config_file, a_kov_cfg_that_is_a_link_is_resolved_once_when_it_is_loaded) {
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  write_bytes(dir / "a" / "kov.cfg", std::vector<unsigned char>(record_size, 0));
  write_bytes(dir / "b" / "kov.cfg", std::vector<unsigned char>(record_size, 0));
  fs::create_symlink("a/kov.cfg", cfg());
  config_record c{};
  config_place place;
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), nullptr, &err, &place)) << err;
  // The link now names another file: the save still goes to the one that was loaded.
  fs::remove(cfg());
  fs::create_symlink("b/kov.cfg", cfg());
  ASSERT_TRUE(save_config(record_with_dos1("to a"), place, &err)) << err;
  EXPECT_EQ(file_bytes(dir / "a" / "kov.cfg")[240], 't');
  EXPECT_EQ(file_bytes(dir / "b" / "kov.cfg"), std::vector<unsigned char>(record_size, 0));
  EXPECT_TRUE(fs::is_symlink(cfg()));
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
    ASSERT_EQ(::chmod(cfg().c_str(), 0666), 0);
    fs::permissions(dir, ic.dir_mode);
    struct stat before {};
    ASSERT_EQ(::stat(cfg().c_str(), &before), 0);
    std::string reason;
    const std::string path = cfg();
    EXPECT_TRUE(as_nobody(
        [&](std::string& why) {
          config_record c{};
          config_place place;
          load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
          return load_config(c, quiet, path.c_str(), nullptr, &why, &place) &&
                 save_config(record_with_dos1("in place"), place, &why);
        },
        reason))
        << reason;
    auto b = file_bytes(cfg());
    ASSERT_EQ(b.size(), record_size);
    EXPECT_EQ(b[240], 'i');
    struct stat after {};
    ASSERT_EQ(::stat(cfg().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(config_file, save_of_a_file_with_two_names_reaches_both) {
  write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
  fs::create_hard_link(cfg(), dir / "other-name.cfg");
  config_record c{};
  config_place place;
  ASSERT_TRUE(load_config(c, hooks, cfg().c_str(), nullptr, &err, &place)) << err;
  ASSERT_TRUE(save_config(record_with_dos1("both"), place, &err)) << err;
  EXPECT_EQ(file_bytes(cfg())[240], 'b');
  EXPECT_EQ(file_bytes(dir / "other-name.cfg"), file_bytes(cfg()));
  EXPECT_EQ(fs::hard_link_count(cfg()), 2u);
}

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
    auto report = [&](const std::string& text, int code) {
      ssize_t n = ::write(fds[1], text.data(), text.size());
      (void)n;
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0)
      report(std::string("mount: ") + std::strerror(errno), 2);
    write_bytes(path, std::vector<unsigned char>(record_size, 0));
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      report(std::string("remount: ") + std::strerror(errno), 2);
    config_record c{};
    config_place place;
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    std::string why;
    if (!load_config(c, quiet, path.c_str(), nullptr, &why, &place)) report("load: " + why, 1);
    if (save_config(record_with_dos1("x"), place, &why)) report("saved", 1);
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
  write_bytes(cfg(), std::vector<unsigned char>(record_size, 0));
  const std::string path = cfg();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    config_record c{};
    config_place place;
    load_hooks quiet{[](const char*) {}, [](unsigned short) {}};
    std::string why;
    ::_exit(load_config(c, quiet, path.c_str(), nullptr, &why, &place) &&
                    save_config(record_with_dos1("mounted"), place, &why)
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed";
  EXPECT_EQ(file_bytes(source)[240], 'm');
  EXPECT_EQ(file_bytes(cfg()), std::vector<unsigned char>(record_size, 0));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
