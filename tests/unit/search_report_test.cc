// What the directory search tells besides its matches: the directory it reads and why it could
// not be read. (Files another runner holds are the claim's to tell: claim_test.cc.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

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

}  // namespace
