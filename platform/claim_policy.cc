#include "platform/claim_policy.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>

namespace platform {

namespace {

std::uint32_t fnv1a(std::string_view text, std::uint32_t hash = 2166136261u) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

void put(unsigned char* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t get(const unsigned char* at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return value;
}

// Seconds from `then` to `now` on the 32-bit clock; a time ahead of this host's clock (another
// host's clock running ahead) counts as just now.
std::uint32_t age(std::uint32_t then, std::uint32_t now) {
  const auto diff = static_cast<std::int32_t>(now - then);
  return diff < 0 ? 0 : static_cast<std::uint32_t>(diff);
}

}  // namespace

namespace {

// The value of `name=` among comma-separated options; whether it stands is told apart from "".
bool option(std::string_view options, std::string_view name, std::string_view* value = nullptr) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    std::string_view one = options.substr(0, comma);
    options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
    const std::size_t equals = one.find('=');
    if (one.substr(0, equals) != name) continue;
    if (value != nullptr)
      *value = equals == std::string_view::npos ? std::string_view{} : one.substr(equals + 1);
    return true;
  }
  return false;
}

// A cache time of the options longer than a record is kept: its text, or "".
std::string longer_cache(std::string_view options, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    std::string_view value;
    if (!option(options, name, &value) || value.empty()) continue;
    unsigned long seconds = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') break;
      seconds = seconds * 10 + static_cast<unsigned long>(c - '0');
      if (seconds > 1'000'000) break;
    }
    if (seconds > record_kept_seconds) return std::string(name) + "=" + std::string(value);
  }
  return {};
}

}  // namespace

std::string claim_caveat(std::string_view type, std::string_view options) {
  const bool nfs = type == "nfs" || type == "nfs4";
  const bool smb = type == "cifs" || type == "smb3";
  if (!nfs && !smb)
    return type == "fuse.sshfs"
               ? "sshfs keeps locks on this host: runners on other hosts are not held off"
               : "";
  const std::string mount = nfs ? "the NFS mount" : "the SMB mount";
  std::string_view local_lock;
  if (nfs && (option(options, "nolock") || (option(options, "local_lock", &local_lock) &&
                                            local_lock != "none" && local_lock != "flock")))
    return mount +
           " keeps its locks on this host (nolock, local_lock): runners on other hosts "
           "are not held off";
  if (smb && option(options, "nobrl"))
    return mount + " keeps its locks on this host (nobrl): runners on other hosts are not held off";
  if (smb && option(options, "noserverino"))
    return mount +
           " makes up its own inode numbers (noserverino): runners on other hosts claim "
           "other bytes for the same file";
  if (const std::string c = longer_cache(options, {"actimeo", "acdirmax", "acregmax"}); !c.empty())
    return mount + " caches for longer (" + c + ") than a claim's record is kept (" +
           std::to_string(record_kept_seconds) +
           " s): a file another host has moved on may run "
           "again";
  return {};
}

claim_key claim_key_of(std::uint64_t file_number, std::string_view name) {
  return claim_key{file_number, fnv1a(name)};
}

claim_key claim_key_of(std::uint64_t file_number, std::string_view name, std::uint64_t made) {
  unsigned char bytes[8];
  put(bytes, made, 8);
  const std::string_view made_text(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return claim_key{file_number, fnv1a(made_text, fnv1a(name))};
}

std::size_t claim_bucket_of(std::uint64_t file_number) {
  // Fibonacci hashing: neighbouring inode numbers spread over the buckets.
  return static_cast<std::size_t>((file_number * 0x9E3779B97F4A7C15ull) >> 56) % claim_buckets;
}

claim_record decode_record(const unsigned char* at) {
  return claim_record{get(at, 8), static_cast<std::uint32_t>(get(at + 8, 4)),
                      static_cast<std::uint32_t>(get(at + 12, 4))};
}

void encode_record(const claim_record& record, unsigned char* at) {
  put(at, record.file_number, 8);
  put(at + 8, record.name_hash, 4);
  put(at + 12, record.let_go, 4);
}

claim_bucket decode_bucket(const claim_bucket_data& data) {
  claim_bucket bucket;
  for (std::size_t i = 0; i < claim_bucket_records; ++i)
    bucket[i] = decode_record(data.data() + i * claim_record_bytes);
  return bucket;
}

claim_bucket_data encode_bucket(const claim_bucket& bucket) {
  claim_bucket_data data{};
  for (std::size_t i = 0; i < claim_bucket_records; ++i)
    encode_record(bucket[i], data.data() + i * claim_record_bytes);
  return data;
}

namespace {

std::int64_t record_offset(std::size_t bucket, std::size_t slot) {
  return claim_bucket_offset(bucket) + static_cast<std::int64_t>(slot * claim_record_bytes);
}

}  // namespace

bool file_claim_table::read_bucket(std::size_t bucket, claim_bucket& into) {
  claim_bucket_data data{};
  const long long got = read_at(claim_bucket_offset(bucket), data.data(), data.size());
  if (got < 0) return false;
  // Past the end: empty. The table takes its whole size at once, so that no GlusterFS client
  // caches the file whole (quick-read keeps files up to 64 KiB).
  if (static_cast<std::size_t>(got) < data.size()) grow();
  into = decode_bucket(data);
  return true;
}

bool file_claim_table::write_bucket(std::size_t bucket, const claim_bucket& from) {
  const claim_bucket_data data = encode_bucket(from);
  return write_at(claim_bucket_offset(bucket), data.data(), data.size());
}

bool file_claim_table::read_record(std::size_t bucket, std::size_t slot, claim_record& into) {
  unsigned char at[claim_record_bytes];
  if (read_at(record_offset(bucket, slot), at, sizeof at) != static_cast<long long>(sizeof at))
    return false;
  into = decode_record(at);
  return true;
}

bool file_claim_table::write_record(std::size_t bucket, std::size_t slot,
                                    const claim_record& from) {
  unsigned char at[claim_record_bytes];
  encode_record(from, at);
  return write_at(record_offset(bucket, slot), at, sizeof at);
}

std::uint32_t file_claim_table::now() {
  const auto seconds = static_cast<std::uint32_t>(std::time(nullptr));
  return seconds == 0 ? 1 : seconds;
}

int find_record(const claim_bucket& bucket, claim_key key) {
  for (std::size_t i = 0; i < bucket.size(); ++i)
    if (!bucket[i].empty() && bucket[i].file_number == key.file_number &&
        bucket[i].name_hash == key.name_hash)
      return static_cast<int>(i);
  return -1;
}

bool record_expired(const claim_record& record, std::uint32_t now) {
  return record.let_go != 0 && age(record.let_go, now) >= record_kept_seconds;
}

int free_slot(claim_bucket& bucket, std::uint32_t now, claim_table& table, bool& marked) {
  for (std::size_t i = 0; i < bucket.size(); ++i)
    if (bucket[i].empty() || record_expired(bucket[i], now)) return static_cast<int>(i);
  // Full: a held record whose byte nobody holds belongs to a runner that was killed and whose
  // command has ended. When that was, nobody knows: it is kept from now on.
  for (claim_record& record : bucket)
    if (!record.empty() && record.let_go == 0 && !table.claimed_elsewhere(record.file_number)) {
      record.let_go = now;
      marked = true;
    }
  return -1;
}

record_answer judge_record(claim_record& record, sure_look look, std::uint32_t now) {
  switch (look) {
    case sure_look::present:
      record.let_go = 0;
      return record_answer::run;
    case sure_look::absent:
      // Kept from the time it was let go, not from now: a listing that misses an entry it
      // should show (a file system whose listing numbers differ from lstat's) only holds the
      // file back until the record expires.
      if (record.let_go == 0) record.let_go = now;
      return record_answer::gone;
    case sure_look::none:
      break;
  }
  if (record.let_go == 0) {
    // Held, while this runner holds the byte: its runner was killed, its command has ended.
    record.let_go = now;
    return record_answer::wait;
  }
  if (!record_expired(record, now)) return record_answer::wait;
  // Older than any cache: what this host sees is what is there.
  record.let_go = 0;
  return record_answer::run;
}

bool pass_listing::lists(claim_key key) const {
  return std::binary_search(entries_.begin(), entries_.end(), folded(key));
}

void record_let_go(claim_table& table, claim_key key, int slot) {
  const claim_record let_go{key.file_number, key.name_hash, table.now()};
  // The slot is still the record's, and no other runner writes it: nobody frees a held record
  // whose byte is held, and records are put one by one. (A full bucket is written back whole,
  // and may put back "held": the record then seems abandoned, which only sends the next
  // claimant to the sure look.) The entry's own lock, let go next, is what carries the write to
  // the server.
  if (slot >= 0 && static_cast<std::size_t>(slot) < claim_bucket_records) {
    table.write_record(claim_bucket_of(key.file_number), static_cast<std::size_t>(slot), let_go);
    return;
  }
  const std::size_t b = claim_bucket_of(key.file_number);
  if (!table.lock_bucket(b)) return;  // stays held: the next claimant finds it abandoned
  if (claim_bucket bucket; table.read_bucket(b, bucket)) {
    bool marked = false;
    int found = find_record(bucket, key);
    if (found < 0) found = free_slot(bucket, table.now(), table, marked);
    if (found >= 0) bucket[static_cast<std::size_t>(found)] = let_go;
    if (found >= 0 || marked) table.write_bucket(b, bucket);
  }
  table.unlock_bucket(b);
}

}  // namespace platform
