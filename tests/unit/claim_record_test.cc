// The record of the entries claimed lately, kept in the lock file's data: its decisions, on a
// table kept in memory whose clock, locks and failures the tests set. Runners on several hosts
// are claims on one table, each with its own view of the directory (sure or not) and its own
// answer to the look no cache answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/claim_policy.h"
#include "support/memory_claim_table.h"

namespace {

using platform::claim_bucket;
using platform::claim_key;
using platform::claim_record;
using platform::record_answer;
using platform::record_kept_seconds;
using platform::sure_look;

using memory_table = memory_claim_table;

// One runner's claim on an entry whose byte it has locked: how its host sees the directory.
struct host {
  bool sure_view;  // a local disk
  sure_look look;  // what a listing no cache answers shows
};
constexpr host local{true, sure_look::present};
constexpr host stale_client{false, sure_look::absent};  // still shows a file moved on elsewhere
constexpr host fresh_client{false, sure_look::present};
constexpr host windows_client{false, sure_look::none};  // no look past the SMB client's caches

struct outcome {
  record_answer answer;
  int looks;  // how often the sure look was asked
  int slot;
};

outcome claim_on(memory_table& table, claim_key key, host h) {
  int looks = 0;
  const platform::record_claimed r = platform::record_claim(table, key, h.sure_view, [&] {
    ++looks;
    return h.look;
  });
  EXPECT_TRUE(table.locked.empty()) << "a bucket's lock is let go";
  return {r.answer, looks, r.slot};
}

// A whole sequence on one runner: claimed, run, let go.
record_answer run_on(memory_table& table, claim_key key, host h) {
  const outcome o = claim_on(table, key, h);
  if (o.answer == record_answer::run) platform::record_let_go(table, key, o.slot);
  return o.answer;
}

const claim_key f = platform::claim_key_of(4242, "f.trg");

TEST(claim_record, a_stale_client_passes_over_what_another_host_ran_and_moved_on) {
  memory_table table;
  ASSERT_EQ(run_on(table, f, local), record_answer::run);  // a runner on another host, done
  table.clock += 1;
  const outcome o = claim_on(table, f, stale_client);
  EXPECT_EQ(o.answer, record_answer::gone);
  EXPECT_EQ(o.looks, 1);
  EXPECT_EQ(table.record_of(f).let_go, table.clock - 1) << "kept from when it was let go";
}

// A listing that keeps missing an entry it should show (a file system whose listing numbers
// differ from lstat's) holds the file back only until the record expires.
TEST(claim_record, a_listing_that_misses_a_file_holds_it_back_only_while_the_record_is_kept) {
  memory_table table;
  ASSERT_EQ(run_on(table, f, local), record_answer::run);
  for (std::uint32_t s = 0; s + 10 < record_kept_seconds; s += 10) {
    table.clock += 10;
    EXPECT_EQ(claim_on(table, f, stale_client).answer, record_answer::gone) << s;
  }
  table.clock += 20;
  EXPECT_EQ(claim_on(table, f, stale_client).answer, record_answer::run);
}

TEST(claim_record, each_host_answers_a_record_by_its_own_view) {
  const struct {
    const char* what;
    host h;
    std::uint32_t since_let_go;
    record_answer answer;
    int looks;
  } cases[] = {
      {"a local disk's look is the truth: left in place, it runs again", local, 1,
       record_answer::run, 0},
      {"a client whose fresh listing shows it: left in place or new", fresh_client, 1,
       record_answer::run, 1},
      {"a client whose fresh listing lacks it: moved on", stale_client, 1, record_answer::gone, 1},
      {"a client without a fresh listing waits while any cache may lie", windows_client, 1,
       record_answer::wait, 1},
      {"... up to the last second kept", windows_client, record_kept_seconds - 1,
       record_answer::wait, 1},
      {"... and then trusts its view, older than any cache", windows_client, record_kept_seconds,
       record_answer::run, 0},
      {"an expired record is not asked: nothing holds a file back for good", stale_client,
       record_kept_seconds, record_answer::run, 0},
  };
  for (const auto& c : cases) {
    memory_table table;
    ASSERT_EQ(run_on(table, f, local), record_answer::run);
    table.clock += c.since_let_go;
    const outcome o = claim_on(table, f, c.h);
    EXPECT_EQ(o.answer, c.answer) << c.what;
    EXPECT_EQ(o.looks, c.looks) << c.what;
  }
}

TEST(claim_record, judging_a_record_marks_it_as_it_answers) {
  constexpr std::uint32_t now = 5000;
  const struct {
    std::uint32_t let_go;  // 0: held
    sure_look look;
    record_answer answer;
    std::uint32_t let_go_after;
  } cases[] = {
      {0, sure_look::present, record_answer::run, 0},
      {0, sure_look::absent, record_answer::gone, now},
      {0, sure_look::none, record_answer::wait, now},  // abandoned: kept from now on
      {now - 10, sure_look::present, record_answer::run, 0},
      {now - 10, sure_look::absent, record_answer::gone, now - 10},  // expires as it was
      {now - 10, sure_look::none, record_answer::wait, now - 10},
      {now - record_kept_seconds, sure_look::none, record_answer::run, 0},
      {now + 30, sure_look::none, record_answer::wait, now + 30},  // a clock running ahead
  };
  for (const auto& c : cases) {
    claim_record r{f.file_number, f.name_hash, c.let_go};
    EXPECT_EQ(platform::judge_record(r, c.look, now), c.answer) << c.let_go;
    EXPECT_EQ(r.let_go, c.let_go_after) << c.let_go;
  }
}

TEST(claim_record, a_reused_number_or_name_is_a_new_entry_and_a_reuse_of_both_is_looked_at) {
  memory_table table;
  ASSERT_EQ(run_on(table, f, local), record_answer::run);
  table.clock += 1;
  // Another name on the same file number, the same name on another: no record, no look.
  for (const claim_key other :
       {platform::claim_key_of(4242, "g.trg"), platform::claim_key_of(4243, "f.trg")}) {
    const outcome o = claim_on(table, other, stale_client);
    EXPECT_EQ(o.answer, record_answer::run);
    EXPECT_EQ(o.looks, 0);
  }
  // A new file with both (a local disk reuses inode numbers at once): the listing shows it.
  const outcome o = claim_on(table, f, fresh_client);
  EXPECT_EQ(o.answer, record_answer::run);
  EXPECT_EQ(o.looks, 1);
}

TEST(claim_record, a_killed_runner_s_file_runs_once_more_only_where_its_command_left_it) {
  // Killed while its command runs: the record stays held, its byte with the command.
  for (const bool command_finished : {true, false}) {
    memory_table table;
    ASSERT_EQ(claim_on(table, f, local).answer, record_answer::run);
    // ... never let go; its command ends later, and the next runner takes the byte.
    table.clock += 2;
    const host next = command_finished ? stale_client : fresh_client;
    const outcome o = claim_on(table, f, next);
    EXPECT_EQ(o.answer, command_finished ? record_answer::gone : record_answer::run);
    EXPECT_EQ(o.looks, 1);
    if (o.answer == record_answer::run) {
      platform::record_let_go(table, f, o.slot);
      // The one that ran it moved it on: the other hosts' stale views pass it over.
      table.clock += 1;
      EXPECT_EQ(claim_on(table, f, stale_client).answer, record_answer::gone);
    }
  }
}

TEST(claim_record, a_held_record_is_never_dropped_however_long_its_command_runs) {
  memory_table table;
  ASSERT_EQ(claim_on(table, f, local).answer, record_answer::run);
  table.held_bytes.insert(f.file_number);  // its command runs on
  // The bucket fills with records let go long ago; each new one takes an expired slot, never
  // the held one.
  const std::size_t bucket = platform::claim_bucket_of(f.file_number);
  table.clock += 10 * record_kept_seconds;
  int put = 0;
  for (std::uint64_t n = 1; put < 600; ++n) {
    if (n == f.file_number || platform::claim_bucket_of(n) != bucket) continue;
    const claim_key k = platform::claim_key_of(n, "x");
    if (run_on(table, k, local) == record_answer::run) ++put;
    table.clock += record_kept_seconds;  // each let go long before the next
  }
  ASSERT_TRUE(table.has_record(f));
  EXPECT_EQ(table.record_of(f).let_go, 0u);
}

TEST(claim_record, a_full_bucket_makes_new_entries_wait_and_frees_slots_only_as_records_expire) {
  memory_table table;
  const std::size_t bucket = platform::claim_bucket_of(f.file_number);
  std::uint64_t n = 1;
  const auto next_in_bucket = [&] {
    while (n == f.file_number || platform::claim_bucket_of(n) != bucket) ++n;
    return platform::claim_key_of(n++, "x");
  };
  // Full: records let go just now, and one held by a killed runner whose command has ended.
  const claim_key abandoned = next_in_bucket();
  ASSERT_EQ(claim_on(table, abandoned, local).answer, record_answer::run);
  for (std::size_t i = 1; i < platform::claim_bucket_records; ++i)
    ASSERT_EQ(run_on(table, next_in_bucket(), local), record_answer::run) << i;
  EXPECT_EQ(claim_on(table, f, local).answer, record_answer::wait);
  EXPECT_EQ(table.record_of(abandoned).let_go, table.clock) << "kept from when found abandoned";
  // One second short of the time kept, nothing is dropped; then the oldest go.
  table.clock += record_kept_seconds - 1;
  EXPECT_EQ(claim_on(table, f, local).answer, record_answer::wait);
  table.clock += 1;
  EXPECT_EQ(claim_on(table, f, local).answer, record_answer::run);
}

TEST(claim_record, without_its_bucket_or_its_record_written_an_entry_waits) {
  for (const bool locks : {false, true}) {
    memory_table table;
    table.refuse_locks = !locks;
    table.refuse_writes = locks;
    EXPECT_EQ(claim_on(table, f, local).answer, record_answer::wait) << locks;
    table.refuse_locks = table.refuse_writes = false;
    EXPECT_EQ(claim_on(table, f, local).answer, record_answer::run) << locks;
  }
}

TEST(claim_record, letting_go_finds_the_record_anew_where_its_slot_was_taken) {
  memory_table table;
  const outcome o = claim_on(table, f, local);
  ASSERT_EQ(o.answer, record_answer::run);
  platform::record_let_go(table, f, -1);  // the slot unknown: looked up under the bucket's lock
  EXPECT_EQ(table.record_of(f).let_go, table.clock);
  table.clock += 1;
  EXPECT_EQ(claim_on(table, f, stale_client).answer, record_answer::gone);
}

TEST(claim_record, lies_in_the_file_little_endian_whatever_the_host) {
  claim_bucket b{};
  b[0] = claim_record{0x0102030405060708ull, 0x11223344u, 0xA0B0C0D0u};
  b[255] = claim_record{1, 2, 3};
  const platform::claim_bucket_data data = platform::encode_bucket(b);
  const unsigned char first[16] = {8,    7,    6,    5,    4,    3,    2,    1,
                                   0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[static_cast<std::size_t>(i)], first[i]) << i;
  EXPECT_EQ(data[255 * 16], 1);
  EXPECT_EQ(data[255 * 16 + 8], 2);
  EXPECT_EQ(data[255 * 16 + 12], 3);
  EXPECT_EQ(platform::decode_bucket(data), b);
}

TEST(claim_record, the_table_and_its_locks_stay_clear_of_each_other) {
  // The table's bytes lie below every claim byte; the buckets' locks above them all.
  EXPECT_GT(platform::claim_table_bytes, 64 * 1024) << "past GlusterFS's quick-read size";
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
    EXPECT_GE(platform::claim_byte(n), platform::claim_table_bytes);
    EXPECT_LT(platform::claim_byte(n), platform::claim_bucket_byte(0));
  }
  EXPECT_EQ(platform::claim_bucket_offset(platform::claim_buckets), platform::claim_table_bytes);
  // Neighbouring inode numbers spread over the buckets.
  std::set<std::size_t> used;
  for (std::uint64_t n = 1000; n < 1256; ++n) used.insert(platform::claim_bucket_of(n));
  EXPECT_GT(used.size(), 150u);
}

TEST(claim_caveat, names_the_mounts_known_not_to_give_the_claim_what_it_needs) {
  const struct {
    const char* type;
    const char* options;
    const char* says;  // a part of the caveat; "" for none
  } cases[] = {
      {"ext4", "rw,relatime", ""},
      {"fuse.glusterfs", "rw,relatime,user_id=0,default_permissions,allow_other", ""},
      {"nfs4",
       "rw,relatime,vers=4.2,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60,local_lock=none", ""},
      {"nfs", "rw,vers=3,nolock,proto=tcp", "keeps its locks on this host (nolock"},
      {"nfs4", "rw,vers=4.1,local_lock=posix", "keeps its locks on this host"},
      {"nfs4", "rw,vers=4.1,local_lock=flock", ""},  // flock() only; the claim's locks go out
      {"nfs4", "rw,acdirmax=600", "caches for longer (acdirmax=600)"},
      {"nfs", "rw,actimeo=121", "(actimeo=121)"},
      {"nfs", "rw,actimeo=120", ""},
      {"cifs", "rw,vers=3.1.1,cache=strict,serverino,actimeo=1", ""},
      {"cifs", "rw,vers=3.1.1,nobrl", "(nobrl)"},
      {"smb3", "rw,noserverino", "own inode numbers (noserverino)"},
      {"cifs", "rw,actimeo=3600", "(actimeo=3600)"},
      {"fuse.sshfs", "rw,nosuid", "sshfs keeps locks on this host"},
      {"nfs4", "rw,nolockd", ""},  // not an option of its own: no match on a prefix
  };
  for (const auto& c : cases) {
    const std::string said = platform::claim_caveat(c.type, c.options);
    if (*c.says == '\0')
      EXPECT_EQ(said, "") << c.type << " " << c.options;
    else
      EXPECT_NE(said.find(c.says), std::string::npos) << c.type << " " << c.options << ": " << said;
  }
}

}  // namespace
