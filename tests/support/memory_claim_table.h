// The lock file's record table as the file server keeps it, in memory: its clock, its buckets'
// locks and its failures set by the tests, and the entries' locks told by a function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "platform/claim_policy.h"

class memory_claim_table final : public platform::claim_table {
 public:
  bool lock_bucket(std::size_t bucket) override {
    if (refuse_locks || locked.contains(bucket)) return false;
    locked.insert(bucket);
    return true;
  }
  void unlock_bucket(std::size_t bucket) override { locked.erase(bucket); }
  bool read_bucket(std::size_t bucket, platform::claim_bucket& into) override {
    into = buckets[bucket];
    return true;
  }
  bool write_bucket(std::size_t bucket, const platform::claim_bucket& from) override {
    if (refuse_writes) return false;
    buckets[bucket] = from;
    return true;
  }
  bool read_record(std::size_t bucket, std::size_t slot, platform::claim_record& into) override {
    into = buckets[bucket][slot];
    return true;
  }
  bool write_record(std::size_t bucket, std::size_t slot,
                    const platform::claim_record& from) override {
    if (refuse_writes) return false;
    buckets[bucket][slot] = from;
    return true;
  }
  bool claimed_elsewhere(std::uint64_t file_number) override {
    return held_bytes.contains(file_number) || (entry_locked && entry_locked(file_number));
  }
  std::uint32_t now() override { return clock; }

  // The record of `key`; an empty one when there is none.
  platform::claim_record record_of(platform::claim_key key) {
    platform::claim_bucket& b = buckets[platform::claim_bucket_of(key.file_number)];
    const int slot = platform::find_record(b, key);
    return slot < 0 ? platform::claim_record{} : b[static_cast<std::size_t>(slot)];
  }
  bool has_record(platform::claim_key key) { return !record_of(key).empty(); }

  std::map<std::size_t, platform::claim_bucket> buckets;
  std::set<std::size_t> locked;
  std::set<std::uint64_t> held_bytes;  // entries whose lock another runner (or command) holds
  std::function<bool(std::uint64_t)> entry_locked;  // and those a fake's lock table holds
  std::uint32_t clock = 1'000'000;
  bool refuse_locks = false;
  bool refuse_writes = false;
};
