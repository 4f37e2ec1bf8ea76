// Test directories for the search benchmarks, and the floor loops they are measured against:
// the least any pass over a directory can do, read every entry and look at nothing.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// The pattern every benchmark searches for; no entry of a bench directory matches it.
inline constexpr const char* no_match_pattern = "*.trg";

// `root`/entries-N holding N empty regular files named like an inbox ("msg-0000042.eml"),
// made once and reused while its hidden completion mark is there. Returns its path; throws
// std::runtime_error when it cannot be made.
std::string ensure_entries_dir(const std::string& root, std::size_t entries);

// `root`/matching-N-L holding N empty regular files whose names, L bytes each (15 to 255), match
// the pattern ("job-xx...x0000042.trg"), made once and reused as above.
std::string ensure_matching_dir(const std::string& root, std::size_t entries, std::size_t length);

// The root for bench directories: $KOV_BENCH_DIR, else $TMPDIR/kov-bench, else /tmp/kov-bench.
std::string default_root();

// One pass over `dir` with opendir/readdir; the count of entries seen, -1 when it cannot be
// opened.
long floor_readdir(const char* dir);
// The same pass with raw getdents64 calls into a buffer of `buffer_size` bytes.
long floor_getdents(const char* dir, std::size_t buffer_size);

}  // namespace bench
