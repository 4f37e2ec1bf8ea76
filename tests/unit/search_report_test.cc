// What the directory search tells besides its matches: the directory it reads, why it could not
// be read, and the names it passed over because another runner holds them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/posix/claim.h"
#include "platform/posix/search.h"
#include "support/temp_dir.h"

namespace {

namespace posix = platform::posix;

TEST(search_report, names_the_directory_and_why_it_cannot_be_read) {
  test_support::temp_dir tmp;
  tmp.write("file", "");
  tmp.write("in/sub/a.trg", "");
  struct dir_case {
    std::string pattern;
    std::string dir;
    int error;
    int result;
  };
  // The last two cases show why result alone is not enough. Both directories can be read, but in/
  // holds only a subdirectory, so the search gives -1 with error 0; a nonzero error is what tells
  // an unreadable directory from one without a match.
  const dir_case cases[] = {
      {(tmp / "nope/*.trg").string(), (tmp / "nope").string(), ENOENT, -1},
      {(tmp / "file/*.trg").string(), (tmp / "file").string(), ENOTDIR, -1},
      {(tmp / "in/sub/*.trg").string(), (tmp / "in/sub").string(), 0, 0},
      {(tmp / "in/*.trg").string(), (tmp / "in").string(), 0, -1},
  };
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.pattern);
    platform::ffblk blk;
    EXPECT_EQ(posix::findfirst(c.pattern.c_str(), blk, 0), c.result);
    EXPECT_EQ(blk.ff_dir, c.dir);
    EXPECT_EQ(blk.ff_error, c.error);
  }
}

TEST(search_report, lists_the_names_another_runner_holds) {
  test_support::temp_dir tmp;
  tmp.write("in/held.trg", "");
  tmp.write("in/free.trg", "");
  posix::file_claim other;  // another runner's claim
  int dir_fd = ::open((tmp / "in").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  // The claim does not depend on dir_fd, which is closed next; it lasts until release().
  ASSERT_TRUE(other.take(dir_fd, "held.trg"));
  ::close(dir_fd);

  // Sets, because the order of the names in a directory is not fixed.
  std::set<std::string> found, skipped;
  platform::ffblk blk;
  const std::string pattern = (tmp / "in/*.trg").string();
  for (int r = posix::findfirst(pattern.c_str(), blk, 0);; r = posix::findnext(blk)) {
    // Collected before the result is looked at, because the call that ends the pass can have
    // passed over names as well: if held.trg comes last in the directory, only that call reports
    // it.
    skipped.insert(blk.ff_skipped.begin(), blk.ff_skipped.end());
    if (r != 0) break;
    found.insert(blk.ff_name);
  }
  EXPECT_EQ(found, std::set<std::string>{"free.trg"});
  EXPECT_EQ(skipped, std::set<std::string>{"held.trg"});

  // Let go, and it is found, not passed over.
  other.release();
  found.clear();
  skipped.clear();
  // The same blk starts a new pass, and names skipped in the old one must not linger in it.
  for (int r = posix::findfirst(pattern.c_str(), blk, 0);; r = posix::findnext(blk)) {
    skipped.insert(blk.ff_skipped.begin(), blk.ff_skipped.end());
    if (r != 0) break;
    found.insert(blk.ff_name);
  }
  EXPECT_EQ(found, (std::set<std::string>{"free.trg", "held.trg"}));
  EXPECT_TRUE(skipped.empty());
}

}  // namespace
