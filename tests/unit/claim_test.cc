// The claim on a found file, on a real temporary directory: other open file descriptions of the
// inbox's lock file stand in for the other runners.
#include "platform/posix/linux/claim.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "platform/claim_policy.h"
#include "platform/posix/process.h"
#include "platform/posix/search.h"
#include "support/claim_testing.h"
#include "support/launch_testing.h"

namespace {

namespace fs = std::filesystem;
using platform::ffblk;
using platform::posix::file_claim;
namespace posix = platform::posix;
using test_support::through_interpreter;

using namespace claim_testing;

class claim : public claim_dir {};

// Small numbers are moved past the record table, whose reads a Windows lock on one of its bytes
// would bar; every byte stays below the buckets' locks.
TEST(claim_byte, stays_within_a_signed_offset_and_clear_of_the_record_table) {
  constexpr std::int64_t table = platform::claim_table_bytes;
  const struct {
    std::uint64_t number;
    std::int64_t byte;
  } cases[] = {
      {0, table},
      {1, table + 1},
      {table - 1, 2 * table - 1},
      {table, table},
      {123456789, 123456789},
      {(std::uint64_t{1} << 62) - 1, (std::int64_t{1} << 62) - 1},
      {std::uint64_t{1} << 62, table},
      {(std::uint64_t{1} << 63) | 7, table + 7},
      {~std::uint64_t{0}, (std::int64_t{1} << 62) - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::claim_byte(c.number), c.byte) << c.number;
    EXPECT_LT(platform::claim_byte(c.number), platform::claim_bucket_byte(0)) << c.number;
  }
}

TEST_F(claim, held_from_take_to_release_and_exclusive_meanwhile) {
  const fs::path file = touch("go.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  EXPECT_TRUE(c.held());
  EXPECT_EQ(c.trouble(), "");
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

// The name given to another entry between the look and the lock: the entry looked at is not
// the one the name stands for any more, so nothing is claimed, and no lock stays behind.
TEST_F(claim, name_replaced_between_look_and_lock_is_not_claimed) {
  const fs::path file = dir / "go.trg";
  const fs::path moved = dir / "old.done";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "moved away only");
    touch("go.trg", "old");
    const file_claim::candidate cand = file_claim::look(dir_fd, "go.trg");
    ASSERT_FALSE(cand.gone);
    fs::rename(file, moved);
    if (replaced) touch("go.trg", "new");
    file_claim c;
    EXPECT_FALSE(c.settle(cand, dir_fd, "go.trg"));
    EXPECT_FALSE(c.held());
    EXPECT_TRUE(free_to_claim(moved));
    if (replaced) {
      EXPECT_TRUE(free_to_claim(file));
      EXPECT_TRUE(c.take(dir_fd, "go.trg"));  // the new file is an entry of its own
    }
    fs::remove(moved);
  }
}

// Gone between the match and the claim, or under the name now something that is neither a
// regular file nor a link: passed over.
TEST_F(claim, nothing_claimable_under_the_name_is_passed_over) {
  ASSERT_EQ(mkfifo((dir / "pipe.trg").c_str(), 0644), 0);
  fs::create_directory(dir / "sub.trg");
  for (const char* name : {"missing.trg", "pipe.trg", "sub.trg"}) {
    SCOPED_TRACE(name);
    file_claim c;
    EXPECT_FALSE(c.take(dir_fd, name));
    EXPECT_FALSE(c.held());
  }
}

// A link in the inbox is an entry of its own: claiming it claims the link, never the file it
// leads to, so that a link another user plants cannot hold back the file it names.
TEST_F(claim, link_claims_the_link_not_its_target) {
  const fs::path file = touch("real.trg");
  fs::create_symlink(file, dir / "link.trg");
  fs::create_symlink(file, dir / "other.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "link.trg"));
  EXPECT_FALSE(free_to_claim(dir / "link.trg"));
  EXPECT_TRUE(free_to_claim(file));
  file_claim target, second_link;
  EXPECT_TRUE(target.take(dir_fd, "real.trg"));
  EXPECT_TRUE(second_link.take(dir_fd, "other.trg"));
}

// The claim opens neither the trigger nor what a link leads to: a trigger that is itself a
// program, and a program that a planted link names, can be run while they are claimed.
TEST_F(claim, never_opens_the_trigger_nor_a_links_target) {
  const fs::path job = touch("job.trg", "#!/bin/sh\nexit 0\n");
  const fs::path program = dir / "program";
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(chmod(job.c_str(), 0755), 0);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  fs::create_symlink(program, dir / "planted.trg");
  file_claim on_job, on_link;
  ASSERT_TRUE(on_job.take(dir_fd, "job.trg"));
  ASSERT_TRUE(on_link.take(dir_fd, "planted.trg"));
  ASSERT_TRUE(on_job.held() && on_link.held());
  EXPECT_EQ(descriptors_on(job), 0);
  EXPECT_EQ(descriptors_on(program), 0);
  EXPECT_TRUE(runs(job));
  EXPECT_TRUE(runs(program));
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

// The claim's descriptor is kept from every program but the commands launched while it is
// held, which inherit it from the runner's claims; once let go, the commands have nothing of it.
TEST_F(claim, descriptor_reaches_the_commands_only_while_held) {
  touch("go.trg");
  const fs::path seen = dir / "seen";
  const std::string list_fds =
      "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + seen.string();
  posix::runner_claims claims;
  platform::claim_answer taken = claims.claim(dir_fd, dir.string(), "go.trg");
  ASSERT_EQ(taken.status, platform::claim_status::claimed);
  ASSERT_EQ(descriptors_on(lock_file()), 1);
  ASSERT_EQ(claims.descriptors().size(), 1u);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != lock_file()) continue;
    const int fd = std::atoi(e.path().filename().c_str());
    EXPECT_EQ(fd, claims.descriptors().front());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  ASSERT_TRUE(posix::launch(through_interpreter(list_fds), nullptr, claims.descriptors()).started);
  EXPECT_NE(content_of(seen).find(lock_file().string()), std::string::npos) << content_of(seen);
  // A program started apart from the runner's launches gets nothing.
  ASSERT_TRUE(posix::launch(through_interpreter(list_fds), nullptr).started);
  EXPECT_EQ(content_of(seen).find(lock_file().string()), std::string::npos) << content_of(seen);
  taken.handle.reset();
  EXPECT_TRUE(claims.descriptors().empty());
  EXPECT_EQ(descriptors_on(lock_file()), 0);
  ASSERT_TRUE(posix::launch(through_interpreter(list_fds), nullptr, claims.descriptors()).started);
  EXPECT_EQ(content_of(seen).find(lock_file().string()), std::string::npos) << content_of(seen);
}

// The runner's claim call answers for each case what it means, the same on every host: the
// claim held (with a handle, and its descriptor among those the commands inherit), a file held
// by another runner, a file gone (or nothing that can be a trigger), and one passed over for
// want of a lock file this runner can use, with why (with no handle).
TEST_F(claim, the_claim_call_answers_claimed_held_gone_or_refused) {
  using platform::claim_status;
  touch("free.trg");
  const fs::path held = touch("held.trg");
  ASSERT_EQ(mkfifo((dir / "pipe.trg").c_str(), 0644), 0);
  file_claim maker;  // makes the lock file, so that another runner can lock in it
  ASSERT_TRUE(maker.take(dir_fd, "free.trg"));
  maker.release();
  const other_holder other(held, F_WRLCK);
  ASSERT_TRUE(other.locked());
  const struct {
    const char* name;
    claim_status status;
    bool handle;
    std::size_t descriptors;
  } cases[] = {
      {"free.trg", claim_status::claimed, true, 1},
      {"held.trg", claim_status::held, false, 0},
      {"missing.trg", claim_status::gone, false, 0},
      {"pipe.trg", claim_status::gone, false, 0},
  };
  posix::runner_claims claims;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int fd : {dir_fd, -1}) {  // the search's directory, or the path's
      platform::claim_answer answer = claims.claim(fd, dir.string(), c.name);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.handle != nullptr, c.handle);
      EXPECT_EQ(answer.why, "");
      EXPECT_EQ(claims.descriptors().size(), c.descriptors);
    }
    EXPECT_TRUE(claims.descriptors().empty());  // each answer's handle let go
  }
  // What cannot hold claims under the lock file's name is moved aside: the file is claimed.
  fs::remove(lock_file());
  ASSERT_EQ(mkfifo(lock_file().c_str(), 0644), 0);
  platform::claim_answer answer = claims.claim(dir_fd, dir.string(), "free.trg");
  EXPECT_EQ(answer.status, claim_status::claimed);
  EXPECT_EQ(answer.why, "");
  ASSERT_NE(answer.handle, nullptr);
  EXPECT_TRUE(answer.handle->still_named());
  EXPECT_EQ(claims.descriptors().size(), 1u);
  answer.handle.reset();
  // A lock file that cannot be opened now (every descriptor in use), whether through the
  // search's directory or its path: refused, saying why, with no handle.
  const int fd = dir_fd;
  const std::string path = dir.string();
  pid_t pid = fork();
  if (pid == 0) {
    if (!use_up_descriptors(fd)) _exit(10);
    for (const int through : {fd, -1}) {
      platform::claim_answer refused = claims.claim(through, path, "free.trg");
      if (refused.status != claim_status::refused) _exit(11);
      if (refused.handle != nullptr) _exit(12);
      if (refused.why.find("Too many open files") == std::string::npos) _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The search only finds names: a file another runner holds is found like any other, and the
// claim tells it apart; once let go, it is claimed.
TEST_F(claim, the_search_finds_held_files_and_the_claim_passes_them_over) {
  touch("held.trg");
  touch("free.trg");
  file_claim other;  // another runner's claim
  ASSERT_TRUE(other.take(dir_fd, "held.trg"));
  const std::string pattern = (dir / "*.trg").string();
  const auto pass = [&] {
    posix::runner_claims claims;
    std::map<std::string, platform::claim_status> seen;
    platform::ffblk blk;
    for (int r = posix::findfirst(pattern.c_str(), blk, 0); r == 0; r = posix::findnext(blk))
      seen[blk.ff_name] = claims.claim(posix::pass_directory(blk), blk.ff_dir, blk.ff_name).status;
    return seen;
  };
  using platform::claim_status;
  EXPECT_EQ(pass(), (std::map<std::string, claim_status>{{"free.trg", claim_status::claimed},
                                                         {"held.trg", claim_status::held}}));
  other.release();
  EXPECT_EQ(pass(), (std::map<std::string, claim_status>{{"free.trg", claim_status::claimed},
                                                         {"held.trg", claim_status::claimed}}));
}

// The handle tells whether the name still names the entry it was taken on: not once the file
// was moved away or removed, or another file was put under its name; a link stays the entry it
// is whatever it leads to.
TEST_F(claim, the_handle_tells_whether_the_name_still_names_its_entry) {
  const struct {
    const char* what;
    std::function<void()> change;
    bool named;
  } cases[] = {
      {"untouched", [] {}, true},
      {"written to", [&] { std::ofstream(dir / "go.trg", std::ios::app) << "more"; }, true},
      {"moved away", [&] { fs::rename(dir / "go.trg", dir / "done"); }, false},
      {"removed", [&] { fs::remove(dir / "go.trg"); }, false},
      {"renamed over",
       [&] {
         touch("new");
         fs::rename(dir / "new", dir / "go.trg");
       },
       false},
  };
  posix::runner_claims claims;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "done");
    touch("go.trg");
    platform::claim_answer answer = claims.claim(dir_fd, dir.string(), "go.trg");
    ASSERT_EQ(answer.status, platform::claim_status::claimed);
    c.change();
    EXPECT_EQ(answer.handle->still_named(), c.named);
  }
  const fs::path a = touch("a"), b = touch("b");
  fs::remove(dir / "go.trg");
  fs::create_symlink(a, dir / "go.trg");
  platform::claim_answer on_link = claims.claim(dir_fd, dir.string(), "go.trg");
  ASSERT_EQ(on_link.status, platform::claim_status::claimed);
  fs::remove(a);
  fs::rename(b, a);  // what the link leads to is another file now
  EXPECT_TRUE(on_link.handle->still_named());
}
// The lock file gives read and write to whoever may write into the inbox, whatever the umask,
// and to no one else (a reader who could lock would hold the files back); in a sticky inbox,
// where others may only drop files, to its owner alone. A lock file left with another mode (by
// a hand, or an older runner) is set so by the next claim.
TEST_F(claim, lock_file_is_open_to_the_inbox_writers) {
  const struct {
    mode_t inbox;
    mode_t lock;
  } cases[] = {{0755, 0600},  {0775, 0660},  {0777, 0666},
               {01777, 0600}, {01770, 0600}, {0730, 0660}};
  const mode_t old_umask = umask(077);
  for (const auto& k : cases) {
    for (const mode_t left : {mode_t{0}, mode_t{0644}, mode_t{0600}, mode_t{0666}}) {
      SCOPED_TRACE(std::to_string(k.inbox) + (left != 0 ? ", left " + std::to_string(left) : ""));
      fs::remove(lock_file());
      if (left != 0) {
        ASSERT_EQ(close(open(lock_file().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        ASSERT_EQ(chmod(lock_file().c_str(), left), 0);
      }
      touch("go.trg");
      ASSERT_EQ(chmod(dir.c_str(), k.inbox), 0);
      file_claim c;
      ASSERT_TRUE(c.take(dir_fd, "go.trg"));
      EXPECT_TRUE(c.held());
      struct stat st {};
      ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, k.lock);
    }
  }
  umask(old_umask);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

// What another writer of the inbox may plant under the lock file's name is never used, nothing
// is made or opened through it, and nothing waits on it: it is moved aside and removed (a
// directory with something in it stays, under a dot-name), and the file is claimed in a lock
// file made anew.
TEST_F(claim, planted_lock_file_is_moved_aside_and_made_anew) {
  const fs::path victim = dir / "victim";
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "x";
  const struct {
    const char* what;
    std::function<void()> plant;
    bool stays;
  } cases[] = {
      {"dangling link", [&] { fs::create_symlink(victim, lock_file()); }, false},
      {"link to a file", [&] { fs::create_symlink(elsewhere, lock_file()); }, false},
      {"fifo", [&] { mkfifo(lock_file().c_str(), 0666); }, false},
      {"directory", [&] { fs::create_directory(lock_file()); }, false},
      {"directory with a file",
       [&] {
         fs::create_directory(lock_file());
         std::ofstream(lock_file() / "inside") << "y";
       },
       true},
      {"second name", [&] { fs::create_hard_link(elsewhere, lock_file()); }, false},
  };
  const fs::path file = touch("go.trg");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".kov")) fs::remove_all(e.path());
    k.plant();
    file_claim c;
    EXPECT_TRUE(c.take(dir_fd, "go.trg"));
    EXPECT_TRUE(c.held());
    EXPECT_EQ(c.trouble(), "");
    EXPECT_FALSE(free_to_claim(file));
    struct stat st {};
    ASSERT_EQ(lstat(lock_file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_EQ(content_of(elsewhere), "x");
    EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
    EXPECT_EQ(descriptors_on(elsewhere), 0);
    int left = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(std::string(platform::claim_file_name) + "-"))
        ++left;
    EXPECT_EQ(left, k.stays ? 1 : 0);
  }
}

// A lock file that cannot be opened or made now for a passing reason (here too many open
// files): the file is passed over, with the reason, never run beside a runner that holds it.
TEST_F(claim, a_lock_file_that_cannot_be_opened_passes_the_file_over) {
  touch("go.trg");
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "lock file there" : "no lock file yet");
    if (exists) {
      file_claim maker;
      ASSERT_TRUE(maker.take(dir_fd, "go.trg"));
    } else {
      fs::remove(lock_file());
    }
    const int fd = dir_fd;
    pid_t pid = fork();
    if (pid == 0) {
      if (!use_up_descriptors(fd)) _exit(10);
      file_claim c;
      if (c.take(fd, "go.trg")) _exit(c.held() ? 11 : 12);  // 12: ran unclaimed
      _exit(c.refusal().find("Too many open files") != std::string::npos ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A runner that uses the lock file keeps its modification time within the last hour, so that a
// clean-up of old files (find -mtime +7 -delete) leaves it. (A claim also writes the entry's
// record into the lock file, which moves its time on by itself; a young one is never set back.)
TEST_F(claim, the_lock_file_is_kept_fresh) {
  touch("go.trg");
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(dir_fd, "go.trg"));
  }
  const std::time_t now = std::time(nullptr);
  for (const long age : {8L * 24 * 3600, 2L * 3600, 600L}) {
    SCOPED_TRACE(std::to_string(age) + " s old");
    const struct timespec then[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock_file().c_str(), then, 0), 0);
    file_claim c;
    ASSERT_TRUE(c.take(dir_fd, "go.trg"));
    struct stat st {};
    ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
    if (age > platform::claim_file_fresh_seconds)
      EXPECT_GE(st.st_mtime, now - 60);
    else
      EXPECT_GE(st.st_mtime, now - age);
  }
}

// The lock file removed or replaced after this runner opened it and before it locked: another
// runner may hold the file's byte in the lock file now under the name, so the claim is taken
// there, never in the one that is gone.
TEST_F(claim, a_lock_file_replaced_before_the_lock_is_left_for_the_one_under_the_name) {
  const fs::path file = touch("go.trg");
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(dir_fd, "go.trg"));
  }
  for (const bool other_claims : {true, false}) {
    SCOPED_TRACE(other_claims ? "another runner claims it in the new one" : "only removed");
    file_claim other;
    const file_claim::candidate cand = file_claim::look(dir_fd, "go.trg");
    ASSERT_FALSE(cand.gone);
    file_claim c;
    bool replaced = false;
    const bool claimed = c.settle(cand, dir_fd, "go.trg", [&] {
      if (replaced) return;
      replaced = true;
      fs::rename(lock_file(), dir / "old-claims");
      if (other_claims) {
        ASSERT_TRUE(other.take(dir_fd, "go.trg"));
      }
    });
    EXPECT_EQ(claimed, !other_claims);
    EXPECT_EQ(c.held(), !other_claims);
    EXPECT_FALSE(free_to_claim(file));  // in the lock file now under the name
    if (!other_claims) {
      EXPECT_TRUE(other_holder(dir / "old-claims", F_WRLCK).locked());
    }
    fs::remove(dir / "old-claims");
  }
}

// The search with the claims: several runners' passes over one directory at once each take a
// different file, go on to the next match past the others' files, and take a file again once
// its claim is let go. The lock file is never found.
TEST_F(claim, passes_at_once_share_out_the_files) {
  touch("a.trg");
  touch("b.trg");
  const std::string pattern = (dir / "*").string();
  posix::runner_claims claims;
  // As the runner's poll: the next match it can take, its handle in `held`.
  const auto take_next = [&](ffblk& blk, bool first, std::unique_ptr<platform::held_claim>& held) {
    held.reset();  // the sequence of the file taken last has ended
    for (int r = first ? posix::findfirst(pattern.c_str(), blk, 0) : posix::findnext(blk); r == 0;
         r = posix::findnext(blk)) {
      held = claims.claim(posix::pass_directory(blk), blk.ff_dir, blk.ff_name).handle;
      if (held != nullptr) return true;
    }
    return false;
  };
  ffblk first, second, third, fourth;
  std::unique_ptr<platform::held_claim> h1, h2, h3, h4;
  ASSERT_TRUE(take_next(first, true, h1));
  ASSERT_TRUE(fs::exists(lock_file()));
  ASSERT_TRUE(take_next(second, true, h2));
  const std::string one = first.ff_name, two = second.ff_name;
  EXPECT_NE(one, two);
  EXPECT_FALSE(take_next(third, true, h3));  // both claimed
  // The first runner searches on: its own file is let go, the other one is passed over.
  EXPECT_FALSE(take_next(first, false, h1));
  ASSERT_TRUE(take_next(third, true, h3));
  EXPECT_EQ(std::string(third.ff_name), one);
  // Ending a pass lets go as well.
  EXPECT_FALSE(take_next(second, false, h2));
  ASSERT_TRUE(take_next(fourth, true, h4));
  EXPECT_EQ(std::string(fourth.ff_name), two);
  EXPECT_FALSE(take_next(fourth, false, h4));
}

// The record of the entry in the lock file, as the other runners read it.
platform::claim_record record_in(const fs::path& lock, const fs::path& entry) {
  struct stat st {};
  if (lstat(entry.c_str(), &st) != 0) return {};
  const platform::claim_key key = platform::claim_key_of(st.st_ino, entry.filename().string());
  platform::claim_bucket_data data{};
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const std::size_t bucket = platform::claim_bucket_of(key.file_number);
  const ssize_t got = pread(fd, data.data(), data.size(), platform::claim_bucket_offset(bucket));
  close(fd);
  if (got != static_cast<ssize_t>(data.size())) return {};
  const platform::claim_bucket b = platform::decode_bucket(data);
  const int slot = platform::find_record(b, key);
  return slot < 0 ? platform::claim_record{} : b[static_cast<std::size_t>(slot)];
}

TEST_F(claim, the_record_is_held_with_the_claim_and_let_go_with_it) {
  const fs::path file = touch("go.trg");
  file_claim c;
  ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  EXPECT_EQ(fs::file_size(lock_file()), static_cast<std::uintmax_t>(platform::claim_table_bytes));
  platform::claim_record r = record_in(lock_file(), file);
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.let_go, 0u) << "held";
  c.release();
  r = record_in(lock_file(), file);
  EXPECT_FALSE(r.empty());
  EXPECT_NE(r.let_go, 0u) << "let go";
  EXPECT_LE(r.let_go, static_cast<std::uint32_t>(std::time(nullptr)));
}

// A runner whose look may be stale (as on a network file system) asks the directory anew when a
// record stands: a file left in place, or one a killed runner's command left, runs again; one
// under another name, or a new file under the name, has no record and runs at once.
TEST_F(claim, a_runner_unsure_of_its_view_runs_what_the_directory_still_holds) {
  const fs::path file = touch("go.trg");
  {
    file_claim c;
    ASSERT_TRUE(c.take(dir_fd, "go.trg"));
  }
  file_claim unsure;
  unsure.treat_view_as_stale(true);
  EXPECT_TRUE(unsure.take(dir_fd, "go.trg")) << "left in place: it runs again";
  EXPECT_FALSE(unsure.gone());
  EXPECT_EQ(record_in(lock_file(), file).let_go, 0u) << "held by the unsure runner now";
  unsure.release();

  // Killed outright: its record stays held; its command ended, leaving the file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    file_claim killed;
    _exit(killed.take(dir_fd, "go.trg") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(record_in(lock_file(), file).let_go, 0u) << "never let go";
  EXPECT_TRUE(unsure.take(dir_fd, "go.trg")) << "the file its command left runs";
  unsure.release();

  // Renamed (the same inode under a new name): a new entry, run.
  fs::rename(file, dir / "other.trg");
  EXPECT_TRUE(unsure.take(dir_fd, "other.trg"));
  EXPECT_FALSE(unsure.gone());
}

}  // namespace
