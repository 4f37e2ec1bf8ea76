// The directory search behind findfirst/findnext: one streaming pass over a directory, its state
// (the open directory and the name pattern) kept in the ffblk.
#pragma once

#include "platform/dos.h"

namespace platform::posix {

// Starts a pass over the pattern's directory (everything before the last '/': "" is the root,
// no '/' at all the current directory) for regular files whose name matches the part after it
// (see name_match.h). A pass still open in `blk` is closed first. Only regular files are ever
// found, whatever `attrib` asks: the runner asks for nothing else. Sets blk.ff_dir to that
// directory, and blk.ff_error to the reason when it cannot be opened.
int findfirst(const char* pattern, ffblk& blk, int attrib);
// The next match of the pass; -1 when none is left, and the directory is closed. Both list in
// blk.ff_skipped the matching names they passed over because another runner holds them.
int findnext(ffblk& blk);

}  // namespace platform::posix
