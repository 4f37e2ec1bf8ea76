#include "platform/posix/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/name_match.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::ffblk;
namespace posix = platform::posix;

TEST(name_match, rules) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"GO.TRG", "GO.TRG", true},
      {"go.trg", "GO.TRG", true},  // case ignored
      {"GO.TRG", "GO.TR", false},
      {"GO.TRG", "GO.TRGX", false},
      {"g?.trg", "go.trg", true},
      {"g?.trg", "g.trg", false},  // ? is one character
      {"??", "a", false},
      {"*.trg", "go.trg", true},
      {"*.trg", ".trg", true},
      {"*.trg", "go.trg.bak", false},
      {"*trg", "go.trg", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a*a", "aaXa", true},  // backtracking
      {"*", "anything.at.all", true},
      {"*.*", "a.b", true},
      {"*.*", "readme", true},
      {"GO.*", "GO", true},  // ".*": no dot is fine
      {"GO.*", "GOX", false},
      {"GO.*", "GO.", true},
      {"g*.*", "gz", true},
      {"*.*", "", true},
      {"*.txt", "readme", false},
      {"\xc3\x84", "\xc3\xa4", false},  // only ASCII folds
      {"[ab]", "a", false},
      {"[ab]", "[AB]", true},  // no other wildcards
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::name_matches(c.pattern, c.name), c.matches)
        << c.pattern << " vs " << c.name;
  }
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class search : public testing::Test {
 protected:
  test_support::temp_dir tmp;
  std::string dir = tmp.path().string();

  void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }

  // Every name of one whole pass, in the order found.
  std::vector<std::string> pass(const std::string& name_pattern) {
    std::vector<std::string> names;
    ffblk blk;
    for (int r = posix::findfirst((dir + "/" + name_pattern).c_str(), blk, 0); r == 0;
         r = posix::findnext(blk))
      names.push_back(blk.ff_name);
    EXPECT_EQ(blk.ff_reserved, nullptr);
    return names;
  }

  // The directory's own order, for the names `keep` accepts.
  std::vector<std::string> readdir_order(const std::vector<std::string>& keep) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
      if (std::find(keep.begin(), keep.end(), e->d_name) != keep.end()) names.push_back(e->d_name);
    closedir(d);
    return names;
  }
};

// Only regular files (and links to them) are found; everything else in the directory is not.
TEST_F(search, only_regular_files_match) {
  touch("plain.trg");
  touch("UPPER.TRG");
  touch("other.txt");
  touch(".hidden.trg");
  fs::create_directory(dir + "/folder.trg");
  ASSERT_EQ(mkfifo((dir + "/pipe.trg").c_str(), 0644), 0);
  fs::create_symlink("plain.trg", dir + "/link.trg");
  fs::create_symlink("missing", dir + "/dangling.trg");
  fs::create_symlink("folder.trg", dir + "/dirlink.trg");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir + "/sock.trg";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto found = pass("*.trg");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"UPPER.TRG", "link.trg", "plain.trg"}));
  auto all = pass("*.*");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"UPPER.TRG", "link.trg", "other.txt", "plain.trg"}));
  close(sock);
}

// The rotation over several matches is the directory's own order, the same on every pass.
TEST_F(search, order_is_directory_order_and_stable) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back(std::string("f").append(std::to_string(i * 7919 % 1000)) + ".trg");
  }
  for (const auto& n : names) touch(n);
  touch("skip.txt");
  auto first = pass("*.trg");
  EXPECT_EQ(first, readdir_order(names));
  EXPECT_EQ(pass("*.trg"), first);
}

// A pass continues over minutes in the runner; a file that its commands removed meanwhile must
// not be reported, although the directory was already read past it.
TEST_F(search, file_removed_during_pass_is_skipped) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("go" + std::to_string(i) + ".trg");
  for (const auto& n : names) touch(n);
  auto order = readdir_order(names);
  ASSERT_EQ(order.size(), 10u);

  ffblk blk;
  ASSERT_EQ(posix::findfirst((dir + "/*.trg").c_str(), blk, 0), 0);
  EXPECT_EQ(blk.ff_name, order[0]);
  fs::remove(dir + "/" + order[1]);
  fs::remove(dir + "/" + order[2]);
  ASSERT_EQ(posix::findnext(blk), 0);
  EXPECT_EQ(blk.ff_name, order[3]);
  fs::remove(dir + "/" + order[4]);
  fs::create_directory(dir + "/" + order[4] + ".d");
  std::vector<std::string> rest;
  while (posix::findnext(blk) == 0) rest.push_back(blk.ff_name);
  EXPECT_EQ(rest, std::vector<std::string>(order.begin() + 5, order.end()));
}

TEST_F(search, long_names_are_whole) {
  std::string longest(251, 'n');
  longest += ".trg";  // 255 bytes, the most the host allows
  touch(longest);
  ffblk blk;
  ASSERT_EQ(posix::findfirst((dir + "/N*.TRG").c_str(), blk, 0), 0);
  EXPECT_EQ(std::string(blk.ff_name), longest);
  EXPECT_EQ(posix::findnext(blk), -1);
}

TEST_F(search, missing_or_unusable_directory) {
  ffblk blk;
  EXPECT_EQ(posix::findfirst((dir + "/absent/*.*").c_str(), blk, 0), -1);
  EXPECT_EQ(blk.ff_reserved, nullptr);
  touch("file");
  EXPECT_EQ(posix::findfirst((dir + "/file/*").c_str(), blk, 0), -1);  // not a directory
  EXPECT_EQ(posix::findfirst((dir + "/").c_str(), blk, 0), -1);        // no name part
  EXPECT_EQ(blk.ff_reserved, nullptr);
  EXPECT_EQ(posix::findnext(blk), -1);  // nothing in progress
}

TEST_F(search, no_match_ends_at_once) {
  touch("a.txt");
  ffblk blk;
  EXPECT_EQ(posix::findfirst((dir + "/*.trg").c_str(), blk, 0), -1);
  EXPECT_EQ(blk.ff_reserved, nullptr);
}

// The directory is open only while a pass is in progress, and a new pass closes the old one.
// The search claims nothing: the claim is the runner's next step.
TEST_F(search, directory_closed_when_pass_ends) {
  touch("a.trg");
  touch("b.trg");
  const int before = open_fds();
  ffblk blk;
  ASSERT_EQ(posix::findfirst((dir + "/*.trg").c_str(), blk, 0), 0);
  EXPECT_EQ(open_fds(), before + 1);
  ASSERT_EQ(posix::findfirst((dir + "/*.trg").c_str(), blk, 0), 0);  // restarted mid-pass
  EXPECT_EQ(open_fds(), before + 1);
  EXPECT_FALSE(fs::exists(dir + "/.kov-claims"));
  ASSERT_EQ(posix::findnext(blk), 0);
  EXPECT_EQ(posix::findnext(blk), -1);
  EXPECT_EQ(open_fds(), before);
}

// Without a '/', the pattern names files of the current directory.
TEST_F(search, bare_name_searches_current_directory) {
  touch("here.trg");
  std::string old = fs::current_path();
  fs::current_path(dir);
  ffblk blk;
  int r = posix::findfirst("HERE.*", blk, 0);
  std::string name = blk.ff_name;
  fs::current_path(old);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(name, "here.trg");
}

// The kept names, in order from place 0 on.
std::vector<std::string> in_order(const posix::name_set& set) {
  std::vector<std::string> out;
  std::string name;
  for (std::uint64_t place = set.next_after(0, name); place != 0;
       place = set.next_after(place, name))
    out.push_back(name);
  return out;
}

// Names come in once, in the order they came; one that went and came again goes last; a pass
// that goes on from a place meanwhile meets what came after it.
TEST(name_set, keeps_each_name_once_in_the_order_they_came) {
  posix::name_set set(1, 2);
  for (const char* n : {"c.trg", "a.trg", "b.trg", "a.trg"}) EXPECT_TRUE(set.add(n));
  EXPECT_EQ(in_order(set), (std::vector<std::string>{"c.trg", "a.trg", "b.trg"}));
  EXPECT_EQ(set.size(), 3u);
  std::string name;
  const std::uint64_t at_a = set.next_after(set.next_after(0, name), name);
  ASSERT_EQ(name, "a.trg");
  set.remove("a.trg");
  set.remove("never.trg");
  EXPECT_FALSE(set.contains("a.trg"));
  EXPECT_TRUE(set.add("a.trg"));
  EXPECT_TRUE(set.add("d.trg"));
  EXPECT_EQ(in_order(set), (std::vector<std::string>{"c.trg", "b.trg", "a.trg", "d.trg"}));
  EXPECT_NE(set.next_after(at_a, name), 0u);
  EXPECT_EQ(name, "b.trg");
  EXPECT_EQ(set.last_place(), 5u);
  // Names of every length a directory holds, bytes of every value but NUL and '/'.
  std::string odd = "x";
  for (int c = 1; c < 256; ++c)
    if (c != '/') odd += static_cast<char>(c);
  EXPECT_TRUE(set.add(odd));
  EXPECT_TRUE(set.contains(odd));
  EXPECT_EQ(in_order(set).back(), odd);
}

// Many names, most of which then go: every one is found while kept, and compact gives back the
// room of those that went, numbering the places afresh in the same order.
TEST(name_set, many_names_and_their_room_given_back) {
  posix::name_set set(1, 2);
  const int n = 20000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(set.add("job-" + std::to_string(i) + ".trg"));
  EXPECT_EQ(set.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(set.contains("job-" + std::to_string(i) + ".trg")) << i;
  EXPECT_FALSE(set.contains("job-" + std::to_string(n) + ".trg"));
  std::vector<std::string> left;
  for (int i = 0; i < n; ++i) {
    const std::string name = "job-" + std::to_string(i) + ".trg";
    if (i % 10 == 3)
      left.push_back(name);
    else
      set.remove(name);
  }
  EXPECT_EQ(in_order(set), left);
  EXPECT_EQ(set.last_place(), static_cast<std::uint64_t>(n));
  set.compact();
  EXPECT_EQ(in_order(set), left);
  EXPECT_EQ(set.last_place(), left.size());
  for (const auto& name : left) EXPECT_TRUE(set.contains(name));
  EXPECT_TRUE(set.add("late.trg"));
  EXPECT_EQ(in_order(set).back(), "late.trg");
  for (const auto& name : in_order(set)) set.remove(name);
  set.compact();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.last_place(), 0u);
  std::string name;
  EXPECT_EQ(set.next_after(0, name), 0u);
}

// Adds, removals and compactions in a random mix, over few names so that each comes and goes
// many times, against a plain list of the names in order.
TEST(name_set, answers_as_a_plain_list_through_any_mix_of_changes) {
  posix::name_set set(1, 2);
  std::vector<std::string> model;
  std::mt19937 pick(12345);
  for (int step = 0; step < 20000; ++step) {
    const std::string name = "n" + std::to_string(pick() % 300) + std::string(pick() % 40, 'x');
    const auto at = std::find(model.begin(), model.end(), name);
    switch (pick() % 7) {
      case 0:
        set.remove(name);
        if (at != model.end()) model.erase(at);
        break;
      case 1:
        if (step % 50 == 0) set.compact();
        break;
      default:
        ASSERT_TRUE(set.add(name));
        if (at == model.end()) model.push_back(name);
    }
    ASSERT_EQ(set.size(), model.size()) << step;
    ASSERT_EQ(set.contains(name), std::find(model.begin(), model.end(), name) != model.end());
  }
  EXPECT_EQ(in_order(set), model);
  set.compact();
  EXPECT_EQ(in_order(set), model);
}

}  // namespace
