// The directory search behind findfirst/findnext: one streaming pass over a directory, its state
// (the open directory and the name pattern) kept in the ffblk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/path.h"  // split_pattern, which the search and the watch take patterns apart by

namespace platform::posix {

// What a pass that ended without a match saw, for a caller that wants to know whether the same
// answer still holds later without reading the directory again.
struct pass_report {
  bool whole = false;     // every entry was read (no read error)
  bool doubtful = false;  // a matching symbolic link that names no regular file (yet): its
                          // target may become one without any change to this directory
  dev_t dev = 0;          // the directory read
  ino_t ino = 0;
};

// The names of one directory that match a pattern, kept up to date by its watch so that a pass
// need not read the directory: each has its place, in directory order for the names read at the
// start, then in the order the others arrived. Holds nothing open (an open directory would keep
// its file system from being unmounted). Compact, as anyone who may write the directory decides
// how many names it holds: each name's bytes once, and about 20 bytes more (its place and its
// slot in the index by name).
class name_set {
 public:
  // For the directory `dev` and `ino` identify.
  name_set(dev_t dev, ino_t ino) : dev_(dev), ino_(ino) {}

  enum class read_end { whole, broke_off, no_room };
  // Reads every entry of the directory open as `dir_fd` (left open, its offset moved), keeping
  // those that match `pattern` and may be a file (not a hidden name, not a directory): `whole`,
  // or where it stopped: the read broke off, or there was no more memory for the names.
  read_end read_all(int dir_fd, std::string_view pattern);
  // A name that came in goes last, unless it is kept already; one that went is forgotten.
  // False when there is no memory for it (the set is as it was).
  bool add(std::string_view name);
  void remove(std::string_view name);
  bool contains(std::string_view name) const { return slot_of(name) != index_.size(); }
  // The first name kept after place `place` (0: from the start) into `name`, and its place;
  // 0 when there is none.
  std::uint64_t next_after(std::uint64_t place, std::string& name) const;
  // The place of the name that came in last (0: none yet).
  std::uint64_t last_place() const { return by_place_.size(); }
  std::size_t size() const { return live_; }
  // Gives back the room of the names that went, when they are many, and numbers the places
  // afresh: only while no pass over the set is under way. A lack of memory leaves it as it is.
  void compact();

  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

 private:
  // A name's record: its length in two bytes, then its bytes.
  static std::string_view record_name(const char* record);
  std::size_t slot_of(std::string_view name) const;  // in index_; index_.size(): not kept
  const char* store(std::string_view name);          // its record, copied into the blocks
  void rebuild_index(std::size_t slots);
  void index_place(std::uint32_t place, std::size_t hash);

  dev_t dev_;
  ino_t ino_;
  // The records, in blocks that never move; a record that went stays until compact.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0, block_size_ = 0;
  // Each place's record (place 1 first), null where the name went.
  std::vector<const char*> by_place_;
  // Open addressing by the name's hash: the name's place, 0 free, `gone` where one went.
  std::vector<std::uint32_t> index_;
  std::size_t live_ = 0, gone_slots_ = 0;
};

// Starts a pass over the pattern's directory for regular files whose name matches the part after
// the last '/' (see name_match.h). A pass still open in `blk` is closed first. Only regular files
// are ever found, whatever `attrib` asks: the runner asks for nothing else. `report`, when given,
// is filled when the pass ends at once without a match. Sets blk.ff_dir to the directory, and
// blk.ff_error to the reason when it cannot be opened.
int findfirst(const char* pattern, ffblk& blk, int attrib, pass_report* report = nullptr);
// The same pass over the names `names` keeps for the directory `dir` (as the pattern names
// it) instead of its entries; each is looked up as a full pass would look at it. The pass ends
// at once, in doubt, when `dir` no longer names the directory of `names`.
int findfirst(std::shared_ptr<const name_set> names, const std::string& dir,
              std::string_view name_pattern, ffblk& blk, pass_report* report = nullptr);
// The next match of the pass; -1 when none is left, and the directory is closed. The pass also
// ends once its path no longer names the directory it reads (renamed, replaced), so that no
// file of a directory that has gone from there is reported under that path. The search only
// finds names: claiming what it found is the runner's next step (claim.h).
int findnext(ffblk& blk, pass_report* report = nullptr);
// The directory the pass in `blk` reads, open while the pass is; -1 when no pass is open.
int pass_directory(const ffblk& blk);

}  // namespace platform::posix
