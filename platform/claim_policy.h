// What a claim is, whatever the host: the part the POSIX and Windows claims share.
//
// A runner claims a file found in the inbox by locking one byte of the inbox's lock file, the
// byte that stands for the directory entry's own file number (that of a link itself, never of
// what it leads to). The trigger is never opened; commands may read, write, move or remove it
// while it is claimed. On POSIX the lock belongs to an open description of the lock file that
// the commands inherit, so the claim lasts as long as the command that handles the file, even
// when the runner itself is gone; on Windows, where no lock is inherited, the runner's job ends
// the command with it. The lock file's locks are the file server's own (NFSv4, SMB, GlusterFS),
// so runners on several hosts exclude each other without any coordinator.
//
// The lock alone is not enough across hosts: after taking it, a runner looks at the name again,
// and a network client answers that look from its cache (GlusterFS and FUSE for a second, NFS
// for up to a minute, SMB for seconds), so a file another host has just moved on can still seem
// to be there. Hence the record: the lock file's data holds a table of the entries claimed
// lately, read and written only under a byte-range lock of the table's bucket, where the file
// servers keep data coherent (NFS flushes before an unlock and revalidates after a lock, SMB
// breaks the caching leases of other clients, GlusterFS is read and written past its caches).
//   - At the claim, under the entry's lock, the runner writes the entry's record, marked held.
//   - When the runner lets go at the end of the sequence, the record is marked let go, with the
//     time, and kept record_kept_seconds: longer than any client cache answers.
//   - A runner that takes the lock and finds a record of the entry knows that another runner
//     (or itself) ran it lately and has let go, or was killed and its command has ended. Where
//     its look can be stale (any file system but a known local one), it does not trust it: it
//     asks the directory by a look no cache answers (a fresh listing); present, the entry runs
//     (it was left in place, or is a new file with a reused number and name), absent, it is
//     gone. Where no such look exists (the Windows client), the entry waits until the record is
//     older than any cache, and the plain look is then trusted.
// A record is keyed by the entry's file number and a hash of its name (on Windows, of its name
// and creation time); a match only sends the runner to the sure look, so a new file reusing both
// never waits for good, and an expired
// record is not asked at all. Records are never
// dropped while held (a runner's command may run for hours after the runner was killed: the
// record is then marked let go by the next runner that finds its byte free), nor within
// record_kept_seconds of being let go. A bucket with no room passes its new entries over until
// a record expires: a file waits, none runs twice.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace platform {

// The inbox's lock file: a dot-name, which the search never reports.
inline constexpr char claim_file_name[] = ".kov-claims";

// The record table: claim_buckets buckets of claim_bucket_records records, at the start of the
// lock file. 1 MiB in all (sparse where the file system allows): over 64 KiB, so that no
// GlusterFS client keeps the whole file in its quick-read cache.
inline constexpr std::size_t claim_bucket_records = 256;
inline constexpr std::size_t claim_record_bytes = 16;
inline constexpr std::size_t claim_bucket_bytes = claim_bucket_records * claim_record_bytes;
inline constexpr std::size_t claim_buckets = 256;
inline constexpr std::int64_t claim_table_bytes =
    static_cast<std::int64_t>(claim_bucket_bytes * claim_buckets);
// How long a let-go record is kept: longer than any client's cache of the directory by default
// (NFS acdirmax 60 s, SMB 10 s, GlusterFS and FUSE 1 s each), with room for clocks a minute apart.
inline constexpr std::uint32_t record_kept_seconds = 120;

// The byte of the lock file that stands for a directory entry with this file number (the inode
// on POSIX, the file ID on Windows), cut to 62 bits so that the byte stays well inside a signed
// 64-bit offset, and kept clear of the record table, whose reads Windows' locks would otherwise
// bar. Entries whose numbers differ only above bit 61, or below the table by its size, share a
// byte: one waits while the other's sequence runs, and never do both run at once.
constexpr std::int64_t claim_byte(std::uint64_t file_number) {
  const auto byte = static_cast<std::int64_t>(file_number & ((std::uint64_t{1} << 62) - 1));
  return byte < claim_table_bytes ? byte + claim_table_bytes : byte;
}

// The byte whose lock guards a bucket of the table: above every claim byte. It is held only
// while the bucket is read and written, never while a command runs.
constexpr std::int64_t claim_bucket_byte(std::size_t bucket) {
  return (std::int64_t{1} << 62) + static_cast<std::int64_t>(bucket);
}
constexpr std::int64_t claim_bucket_offset(std::size_t bucket) {
  return static_cast<std::int64_t>(bucket * claim_bucket_bytes);
}

// Why what stands under claim_file_name cannot hold claims, "" when it can. Another writer of
// the inbox may have put anything there: only a plain file of one name is used, never a link,
// a folder, a device or a second name of a file elsewhere (locking it would touch that file).
// No runner ever claims through such a thing, so a runner that may moves it aside and makes
// the lock file anew (see claim_file_moved_aside); the others pass the files over.
inline std::string claim_file_refusal(bool plain_file, std::uint64_t names) {
  if (!plain_file) return std::string(claim_file_name) + " is not a regular file";
  if (names != 1) return std::string(claim_file_name) + " has more than one name";
  return {};
}

// What a mounted file system is known not to give the claim, "" when nothing is known: its type
// and options as /proc/self/mountinfo tells them (the mount's and the file system's, joined by
// commas). Said once in the log; the files still run, claimed as far as the mount allows.
std::string claim_caveat(std::string_view type, std::string_view options);

// A record of the table: the entry's file number, the hash of its name, and when it was let go
// (seconds of the wall clock, cut to 32 bits; 0 while it is held). All zeros: an empty slot.
struct claim_record {
  std::uint64_t file_number = 0;
  std::uint32_t name_hash = 0;
  std::uint32_t let_go = 0;
  bool empty() const { return file_number == 0 && name_hash == 0 && let_go == 0; }
  friend bool operator==(const claim_record&, const claim_record&) = default;
};
using claim_bucket = std::array<claim_record, claim_bucket_records>;
using claim_bucket_data = std::array<unsigned char, claim_bucket_bytes>;

struct claim_key {
  std::uint64_t file_number = 0;
  std::uint32_t name_hash = 0;
};
// The key of the entry under `name` (its bytes as the directory gives them: UTF-8 on Windows).
claim_key claim_key_of(std::uint64_t file_number, std::string_view name);
// The same with a value the entry keeps for its life and no later entry under its name and file
// number shares with it (Windows: its creation time), hashed with the name: a new file that
// reuses both then has a key of its own.
claim_key claim_key_of(std::uint64_t file_number, std::string_view name, std::uint64_t made);
std::size_t claim_bucket_of(std::uint64_t file_number);

// A record and a bucket as they lie in the file (little-endian, whatever the host) and back.
claim_record decode_record(const unsigned char* at);
void encode_record(const claim_record& record, unsigned char* at);
claim_bucket decode_bucket(const claim_bucket_data& data);
claim_bucket_data encode_bucket(const claim_bucket& bucket);

// What the record protocol needs of the host: the lock file's buckets under their locks, and
// the entries' locks. Each call says whether it worked.
class claim_table {
 public:
  virtual ~claim_table() = default;
  // Locks the bucket's byte, waiting a little at most (others hold it for microseconds).
  virtual bool lock_bucket(std::size_t bucket) = 0;
  virtual void unlock_bucket(std::size_t bucket) = 0;
  // What lies beyond the end of the file reads as empty. Writes reach the file server before the
  // bucket's lock is let go.
  virtual bool read_bucket(std::size_t bucket, claim_bucket& into) = 0;
  virtual bool write_bucket(std::size_t bucket, const claim_bucket& from) = 0;
  virtual bool read_record(std::size_t bucket, std::size_t slot, claim_record& into) = 0;
  virtual bool write_record(std::size_t bucket, std::size_t slot, const claim_record& from) = 0;
  // Whether another holder has a lock on this entry's claim byte.
  virtual bool claimed_elsewhere(std::uint64_t file_number) = 0;
  virtual std::uint32_t now() = 0;  // the wall clock's seconds, never 0
};

// A table in a file: its buckets and records read and written at their offsets through the two
// calls each host gives, the wall clock for its time.
class file_claim_table : public claim_table {
 public:
  bool read_bucket(std::size_t bucket, claim_bucket& into) override;
  bool write_bucket(std::size_t bucket, const claim_bucket& from) override;
  bool read_record(std::size_t bucket, std::size_t slot, claim_record& into) override;
  bool write_record(std::size_t bucket, std::size_t slot, const claim_record& from) override;
  std::uint32_t now() override;

 protected:
  // The bytes read at `offset` (fewer past the end of the file), or -1.
  virtual long long read_at(std::int64_t offset, unsigned char* bytes, std::size_t size) = 0;
  // Whether all were written, through to the file server before the bucket's lock is let go.
  virtual bool write_at(std::int64_t offset, const unsigned char* bytes, std::size_t size) = 0;
  // Gives the file the table's whole size (asked when a bucket lies past its end).
  virtual void grow() = 0;
};

// What a look at the directory that no cache answers says of the entry.
enum class sure_look { present, absent, none };

// The sure looks of one pass over the inbox. A fresh listing reads the whole directory, and a
// runner whose cached view still shows what runners on other hosts ran long ago would otherwise
// read it once for every such file, spending the drain confirming files gone. So the first
// record that sends the runner to the sure look in a pass reads the listing, and that listing
// answers the pass's later sure looks where it lacks the entry: an entry not listed had left its
// name while the listing was read, so what this host's view shows under it now is a stale image,
// or a file put there since (its name and file number both reused), which the next pass looks at
// afresh. Where the listing shows the entry it answers nothing: the entry may have run and moved
// on since, its record let go after the listing, which nothing here can order (the hosts' clocks
// may differ), so the directory is listed anew, and that listing answers from then on.
class pass_listing {
 public:
  // A new pass: no listing of the last one answers any more.
  void begin_pass() {
    listed_ = false;
    entries_.clear();
  }
  // The sure look at `key`. `list(add)` reads the directory from a new open, calling add(key)
  // with each entry's key as the host keys its records, and says whether it read every entry.
  template <class List>
  sure_look look(claim_key key, List&& list);
  // The listings read since the runner started (each reads the whole directory).
  unsigned long long listings() const { return listings_; }

 private:
  // An entry's key as one number: two entries that share it only cost a listing more, since a
  // listing that shows an entry answers nothing.
  static std::uint64_t folded(claim_key key) {
    return key.file_number * 0x9E3779B97F4A7C15ull ^ key.name_hash;
  }
  bool lists(claim_key key) const;

  bool listed_ = false;
  std::vector<std::uint64_t> entries_;  // sorted
  unsigned long long listings_ = 0;
};

template <class List>
sure_look pass_listing::look(claim_key key, List&& list) {
  if (listed_ && !lists(key)) return sure_look::absent;
  begin_pass();
  ++listings_;
  const bool whole = list([this](claim_key entry) { entries_.push_back(folded(entry)); });
  if (!whole) {
    begin_pass();
    return sure_look::none;
  }
  std::sort(entries_.begin(), entries_.end());
  listed_ = true;
  return lists(key) ? sure_look::present : sure_look::absent;
}

// The answer of the record at the claim, taken with the entry's byte locked and the name
// naming the entry in this host's view.
enum class record_answer {
  run,   // recorded as held: its sequence may run
  gone,  // already run and moved on; this host's view is stale
  wait,  // not yet: the record cannot tell (no sure look, or no room in the bucket)
};
struct record_claimed {
  record_answer answer = record_answer::wait;
  int slot = -1;                                                 // of the held record, when it runs
  const char* why = "its record in .kov-claims cannot be read";  // why it waits
};
// `view_is_sure`: this host's look cannot be stale (a local file system). `look`: the sure look,
// asked only when a record of the entry stands and the view is not sure.
template <class Look>
record_claimed record_claim(claim_table& table, claim_key key, bool view_is_sure, Look&& look);
// At the end of the sequence: the record (in `slot`, where record_claim put it) is marked let
// go, now.
void record_let_go(claim_table& table, claim_key key, int slot);

// The steps of record_claim, on one bucket in memory, for the tables of the tests.
// The slot of the key's record, or -1.
int find_record(const claim_bucket& bucket, claim_key key);
// A slot for a new record: empty, or let go longer ago than record_kept_seconds. None (-1): held
// records whose byte no one holds any more are marked let go now (true in `marked`), to be
// freed in their turn.
int free_slot(claim_bucket& bucket, std::uint32_t now, claim_table& table, bool& marked);
bool record_expired(const claim_record& record, std::uint32_t now);
// What a record of the entry means, when the view is not sure; marks the record as it answers.
record_answer judge_record(claim_record& record, sure_look look, std::uint32_t now);

template <class Look>
record_claimed record_claim(claim_table& table, claim_key key, bool view_is_sure, Look&& look) {
  constexpr const char* unwritten = "its record cannot be written to .kov-claims";
  const std::size_t b = claim_bucket_of(key.file_number);
  claim_bucket bucket;
  const auto read_locked = [&] {
    if (!table.lock_bucket(b)) return false;
    if (table.read_bucket(b, bucket)) return true;
    table.unlock_bucket(b);
    return false;
  };
  if (!read_locked()) return {};
  int slot = find_record(bucket, key);
  // An expired record says nothing any more: its slot is the new record's.
  const bool expired =
      slot >= 0 && record_expired(bucket[static_cast<std::size_t>(slot)], table.now());
  if (slot >= 0 && !view_is_sure && !expired) {
    // The sure look may read the whole directory: the bucket is let go meanwhile. Nobody drops
    // this record in between: it is held, or let go lately, and this runner holds its byte.
    table.unlock_bucket(b);
    const sure_look seen = look();
    if (!read_locked()) return {};
    slot = find_record(bucket, key);
    if (slot >= 0 && !record_expired(bucket[static_cast<std::size_t>(slot)], table.now())) {
      claim_record& record = bucket[static_cast<std::size_t>(slot)];
      const claim_record as_read = record;
      const record_answer answer = judge_record(record, seen, table.now());
      // A file passed over as gone leaves its let-go record as it was: nothing to write.
      const bool written =
          record == as_read || table.write_record(b, static_cast<std::size_t>(slot), record);
      table.unlock_bucket(b);
      if (answer == record_answer::run && !written) return {.why = unwritten};
      return {answer, slot, "it ran lately, and what this host sees of it may still be stale"};
    }
  }
  bool marked = false;
  if (slot < 0) slot = free_slot(bucket, table.now(), table, marked);
  if (slot < 0) {
    if (marked) table.write_bucket(b, bucket);
    table.unlock_bucket(b);
    return {.why = "its bucket of the record in .kov-claims is full for now"};
  }
  const claim_record held{key.file_number, key.name_hash, 0};
  const bool written = table.write_record(b, static_cast<std::size_t>(slot), held);
  table.unlock_bucket(b);
  // Unrecorded, another host's stale view could run it again once this runner lets go.
  if (!written) return {.why = unwritten};
  return {record_answer::run, slot, ""};
}

// The name an unusable thing under claim_file_name is moved to before it is removed (a dot-name,
// so never a trigger; a folder with something in it stays there). `serial` keeps the runner's
// names apart, `runner` those of runners at once.
inline std::string claim_file_moved_aside(unsigned long runner, unsigned serial) {
  return std::string(claim_file_name) + "-moved-" + std::to_string(runner) + "-" +
         std::to_string(serial);
}

// What a take that found no usable lock file does. A lock file that another runner may use
// and this one cannot (one it may not open, a transient error such as too many open files, a
// lock file that keeps being replaced): the file is passed over and the runner says why, since
// running it would run it beside the runner that holds it. Only where no claim can exist at all
// does the file run unclaimed, as a lone runner runs it: no lock file stands in the inbox and
// none can be made there (a directory the runner may not write, a read-only file system), or
// the file system has no locks.
enum class claim_failure { pass_over, run_unclaimed };

// How old the lock file's modification time may grow before a runner that uses it sets it to
// now, so that a clean-up of old files (find -mtime) leaves a lock file in use.
inline constexpr long long claim_file_fresh_seconds = 3600;

// What a take's answer means, on every host. A take that lets the sequence run holds the claim,
// or finds that no claim can be had here (`trouble` says why: the file then runs unclaimed, as a
// lone runner runs it). A refused take for want of a lock file this runner can use (`refusal`
// says why) passes the file over, said; any other refused take means another runner holds the
// entry while a file still stands under the name (`file_there`, asked only then), and that the
// file is gone otherwise; it is gone too when the record says it was run and moved on
// (`moved_on`), whatever this host's cached view still shows.
template <class Look>
claim_status status_of_take(bool may_run, bool moved_on, const std::string& trouble,
                            const std::string& refusal, Look file_there) {
  if (may_run) return trouble.empty() ? claim_status::claimed : claim_status::unclaimed;
  if (!refusal.empty()) return claim_status::refused;
  return !moved_on && file_there() ? claim_status::held : claim_status::gone;
}
template <class Look>
claim_status status_of_take(bool may_run, const std::string& trouble, const std::string& refusal,
                            Look file_there) {
  return status_of_take(may_run, false, trouble, refusal, file_there);
}

}  // namespace platform
