// The rule for following links where others may write, and the path resolution that applies it
// to every link on the way.
#include "platform/posix/linux/safe_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::temp_dir;

// Each row pairs made-up ownership with the expected answer. The first "sticky" row and "sticky,
// the runner's own" differ only in the runner: link owner 1000 against runner 0 gives false,
// against runner 1000 gives true.
struct rule_case {
  const char* name;
  // Permission and sticky bits only; the loop adds the file type.
  mode_t dir_mode;
  uid_t dir_owner;
  uid_t link_owner;
  uid_t runner;
  bool followed;
};

TEST(may_follow_link, only_own_or_the_directory_owners_links_where_others_may_write) {
  // clang-format off
  const rule_case cases[] = {
      {"closed directory, stranger's link",     0755,  0, 1000, 0,    true},
      {"sticky world-writable, stranger's",     01777, 0, 1000, 0,    false},
      {"world-writable without sticky",         0777,  0, 1000, 0,    false},
      {"group-writable",                        0775,  0, 1000, 0,    false},
      {"sticky, the runner's own",              01777, 0, 1000, 1000, true},
      {"sticky, the directory owner's",         01777, 0, 0,    1000, true},
      {"owner's directory, owner's link",       0777,  42, 42,  0,    true},
  };
  // clang-format on
  for (const rule_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The structures are filled by hand, so the test needs neither root nor real files of other
    // users. Fields not set below stay zero.
    struct stat dir {
    }, link{};
    dir.st_mode = S_IFDIR | c.dir_mode;
    dir.st_uid = c.dir_owner;
    // The link's mode is the same in every row, so only the directory's mode and the three uids
    // can change the answer.
    link.st_mode = S_IFLNK | 0777;
    link.st_uid = c.link_owner;
    EXPECT_EQ(platform::posix::may_follow_link(dir, link, c.runner), c.followed);
  }
}

// A file whose contents are run: never one every user may write; where others may write to the
// directory, only the runner's own or the directory owner's.
TEST(file_refusal, a_file_run_is_the_runners_or_the_directory_owners_where_others_may_write) {
  struct file_case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    mode_t file_mode;
    uid_t file_owner;
    uid_t runner;
    // The exact message expected, where an empty string means the file may be run. A change of
    // wording in file_refusal has to be made here too.
    const char* refusal;
  };
  // The uid in the text is the row's file_owner, so a row expecting this message must keep 1000
  // there.
  const char* stranger = "another user (uid 1000) owns it, in a directory others may write to";
  // clang-format off
  const file_case cases[] = {
      {"closed directory, stranger's file",  0755,  0,    0644, 1000, 0,    ""},
      {"sticky directory, stranger's file",  01777, 0,    0644, 1000, 0,    stranger},
      {"open directory, stranger's file",    0777,  0,    0644, 1000, 0,    stranger},
      {"group-writable, stranger's file",    0775,  0,    0644, 1000, 0,    stranger},
      {"sticky directory, the runner's own", 01777, 0,    0644, 0,    0,    ""},
      {"sticky, the directory owner's",      01777, 0,    0644, 0,    1000, ""},
      {"owner's open directory, owner's",    0777,  1000, 0644, 1000, 0,    ""},
      {"every user may write it",            0755,  0,    0666, 0,    0,    "every user may write it"},
      {"its group may write it",             0755,  0,    0664, 0,    0,    ""},
  };
  // clang-format on
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat dir {
    }, file{};
    dir.st_mode = S_IFDIR | c.dir_mode;
    dir.st_uid = c.dir_owner;
    file.st_mode = S_IFREG | c.file_mode;
    file.st_uid = c.file_owner;
    EXPECT_EQ(platform::posix::file_refusal(dir, file, c.runner), c.refusal);
  }
}

class resolve : public ::testing::Test {
 protected:
  // The path is joined but not resolved, and a trailing slash in the name survives, which the "x/"
  // case relies on.
  std::string at(const std::string& name) const { return (dir.path() / name).string(); }
  temp_dir dir;
};

TEST_F(resolve, follows_chains_and_relative_links_to_the_entry_itself) {
  fs::create_directories(dir.path() / "real" / "sub");
  {
    std::FILE* f = std::fopen(at("real/sub/file").c_str(), "w");
    std::fclose(f);
  }
  fs::create_directory_symlink("real", dir.path() / "via");
  fs::create_symlink("sub/file", dir.path() / "real" / "rel");
  // The chain runs from top to via/rel, through the directory link via to real/rel, and from there
  // by the relative target sub/file to real/sub/file.
  fs::create_symlink(at("via/rel"), dir.path() / "top");
  platform::posix::resolved_path out;
  ASSERT_TRUE(platform::posix::resolve_path(at("top"), out)) << std::strerror(errno);
  EXPECT_EQ(out.name, "file");
  EXPECT_TRUE(out.exists);
  EXPECT_EQ(out.refusal, "");
  struct stat got {
  }, want{};
  // AT_SYMLINK_NOFOLLOW makes this look at the entry itself: had resolution stopped at a link, the
  // inode would be the link's and differ from the one stat finds.
  ASSERT_EQ(::fstatat(out.dir_fd, out.name.c_str(), &got, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::stat(at("real/sub/file").c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
}

TEST_F(resolve, a_loop_a_trailing_slash_and_a_missing_directory_fail_as_the_kernel_would) {
  // A link may be made before its target exists, so a can point to b first and b then closes the
  // loop.
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  platform::posix::resolved_path loop, slash, missing;
  EXPECT_FALSE(platform::posix::resolve_path(at("a"), loop));
  EXPECT_EQ(errno, ELOOP);
  // Nothing named x is ever created, so EISDIR comes from the trailing slash alone.
  EXPECT_FALSE(platform::posix::resolve_path(at("x/"), slash));
  EXPECT_EQ(errno, EISDIR);
  // Here the parent directory is missing, not merely the last name.
  EXPECT_FALSE(platform::posix::resolve_path(at("nowhere/kov.log"), missing));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
