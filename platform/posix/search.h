// The directory search behind findfirst/findnext: one streaming pass over a directory, its state
// (the open directory and the name pattern) kept in the ffblk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
// its file system from being unmounted).
class name_set {
 public:
  // For the directory `dev` and `ino` identify.
  name_set(dev_t dev, ino_t ino) : dev_(dev), ino_(ino) {}

  // Reads every entry of the directory open as `dir_fd` (left open, its offset moved), keeping
  // those that match `pattern` and may be a file (not a hidden name, not a directory). False
  // when the read broke off.
  bool read_all(int dir_fd, std::string_view pattern);
  // A name that came in goes last, unless it is kept already; one that went is forgotten.
  void add(std::string_view name);
  void remove(std::string_view name);
  // The first name kept after place `place` (0: from the start) into `name`, and its place;
  // 0 when there is none.
  std::uint64_t next_after(std::uint64_t place, std::string& name) const;
  std::size_t size() const { return by_place_.size(); }

  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }

 private:
  dev_t dev_;
  ino_t ino_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, std::string> by_place_;
  std::unordered_map<std::string_view, std::uint64_t> place_of_;  // views into by_place_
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
