// The directory search behind findfirst/findnext: one streaming pass over a directory, its state
// (the open directory and the name pattern) kept in the ffblk.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/dos.h"
#include "platform/path.h"  // split_pattern, which the search and the watch take patterns apart by

namespace platform::posix {

// What a pass that found nothing saw, for a caller that wants to know whether the same answer
// still holds later without reading the directory again.
struct pass_report {
  bool whole = false;     // every entry was read (no read error)
  bool doubtful = false;  // a matching symbolic link that names no regular file (yet): its
                          // target may become one without any change to this directory
  dev_t dev = 0;          // the directory read
  ino_t ino = 0;
};

// Starts a pass over the pattern's directory for regular files whose name matches the part after
// the last '/' (see name_match.h). A pass still open in `blk` is closed first. Only regular files
// are ever found, whatever `attrib` asks: the runner asks for nothing else. `report`, when given,
// is filled when the pass ends at once without a match. Sets blk.ff_dir to the directory, and
// blk.ff_error to the reason when it cannot be opened.
int findfirst(const char* pattern, ffblk& blk, int attrib, pass_report* report = nullptr);
// The next match of the pass; -1 when none is left, and the directory is closed. The pass also
// ends once its path no longer names the directory it reads (renamed, replaced), so that no
// file of a directory that has gone from there is reported under that path. Both list in
// blk.ff_skipped the matching names they passed over because another runner holds them.
int findnext(ffblk& blk);

}  // namespace platform::posix
