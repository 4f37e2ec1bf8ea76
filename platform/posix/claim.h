// The claim a runner holds on the file whose sequence it runs, so that several runners can
// share one directory, also across hosts that mount it over NFS or SMB: a file another runner
// has claimed is passed over as if it were not there.
//
// The claim is an open file description lock on one byte far beyond any real data. Such locks
// are advisory on local disks and NFS, and on SMB, where byte-range locks are mandatory, a range
// that no content reaches never stands in the way of a read or a write; the lock keeps nothing
// from renaming or removing the file. The file is opened, never created, written or truncated.
//
// A file the runner may write is locked for writing, which only one holder can have. A file it
// may only read is locked for reading, and the claim holds only when no one else holds a lock
// on that byte: two readers that lock at once both let go, and the file waits for a later pass.
// A file the runner can neither read nor write, or on a file system without locks, is found
// unclaimed, as a lone runner finds it.
#pragma once

#include <sys/types.h>

namespace platform::posix {

// Where the claim's byte lies: 4 EiB, beyond the data of any file.
inline constexpr off_t claim_offset = off_t{1} << 62;

class file_claim {
 public:
  file_claim() = default;
  ~file_claim() { release(); }
  file_claim(const file_claim&) = delete;
  file_claim& operator=(const file_claim&) = delete;

  // Claims the regular file now named `name` in the directory `dir_fd`, letting go of any claim
  // held before. True when its sequence may run: the claim is held, or the file cannot be
  // claimed by anyone. False when another holds it, or the name is gone or names something
  // else than a regular file: the file is passed over.
  bool take(int dir_fd, const char* name);
  // Lets go of the claim; a closed descriptor takes its lock with it.
  void release();
  bool held() const { return fd_ >= 0; }

  // The two steps of take(), apart so that the tests can change the directory between them.
  // open_candidate: the file under `name`, opened without blocking and without being inherited
  // by the commands; for writing when the runner may, else for reading.
  struct candidate {
    int fd = -1;  // -1: nothing could be opened
    bool writable = false;
    bool gone = false;  // nothing under the name, or nothing that can be a regular file
  };
  static candidate open_candidate(int dir_fd, const char* name);
  // Locks the candidate (taking its descriptor over) and looks the name up again: the file
  // under `name` must still be the one locked.
  bool settle(candidate c, int dir_fd, const char* name);

 private:
  int fd_ = -1;
};

}  // namespace platform::posix
