// The claim a runner holds on the file whose sequence it runs, so that several runners can
// share one directory, also across hosts that mount it over NFS or SMB: a file another runner
// has claimed is passed over as if it were not there. What a claim is lies in claim_policy.h:
// here is its POSIX form.
//
// The claim is an open file description lock (F_OFD_SETLK) on the byte of the inbox's lock file
// that stands for the entry's inode (lstat). The lock file is opened read-write, created when
// missing, never through a link, and only when it is a regular file of one name; the trigger is
// never opened at all. Launched commands inherit the description, so the lock outlives a runner
// killed outright until its command has ended; letting go unlocks the byte explicitly, so that a
// program a command left running in the background holds nothing afterwards.
//
// With the lock held the claim consults the record of the entries claimed lately in the lock
// file's data (claim_policy.h). Which file system the inbox is on decides how: a local one's
// look after the lock is the truth; on FUSE the table is read and written with O_DIRECT, each
// write read back; and anywhere but a local disk a record of the entry sends the runner to a
// fresh listing of the directory, which no client cache answers.
//
// Who may use the lock file, and how it is kept so that no one who may only drop files into the
// inbox, or only read it, can hold its files back or make them run twice: see open_lock_file
// in claim.cc. A lock file the runner may only read gives a shared lock, which is a claim only
// while no one else holds a lock on that byte: two readers that lock at once both let go, and
// the file waits for a later pass. Where no claim can exist at all the file runs unclaimed and
// trouble() says why; where a lock file stands that this runner cannot use, the file is passed
// over and refusal() says why (claim_policy.h).
//
// runner_claims is the claim call of the runner's services: it takes a file_claim for a file
// found and hands it out as the runner's handle, and it knows the descriptors of the claims held
// now, which the commands launched meanwhile inherit.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/claim_policy.h"
#include "platform/dos.h"

namespace platform::posix {

class file_claim {
 public:
  file_claim() = default;
  ~file_claim() { release(); }
  file_claim(const file_claim&) = delete;
  file_claim& operator=(const file_claim&) = delete;

  // Claims the entry now named `name` in the directory `dir_fd`, letting go of any claim held
  // before. True when its sequence may run: the claim is held, or no claim can be had here.
  // False when another holds it, or nothing (or no regular file or link) is under the name.
  bool take(int dir_fd, const char* name);
  // Lets go of the claim.
  void release();
  bool held() const { return fd_ >= 0; }
  // The lock file's descriptor while held, else -1.
  int descriptor() const { return fd_; }
  // Why the last take() ran its file unclaimed; empty when it did not.
  const std::string& trouble() const { return trouble_; }
  // What the inbox's mount is known not to give the claims (see claim_caveat); empty when
  // nothing is known.
  const std::string& caveat() const { return caveat_; }
  // Whether the last take() failed because the entry was run and moved on, as the record tells,
  // though this host's view still shows it.
  bool gone() const { return gone_; }
  // Why the last take() failed though nobody else holds the entry: the record cannot tell yet
  // (see record_claimed::why); empty when another runner holds it.
  const std::string& waiting() const { return waiting_; }
  // Judges the record as on a network file system, whose looks may be stale, also on a local
  // disk (for the tests).
  void treat_view_as_stale(bool stale) { stale_view_ = stale; }
  // The listings of the runner's pass, which answer this claim's sure look where they can
  // (pass_listing); without them each sure look lists the directory anew.
  void share_listings(pass_listing* listing) { listing_ = listing; }
  // Why the last take() passed its file over for want of a lock file it could use (see
  // claim_failure); empty when it did not.
  const std::string& refusal() const { return refusal_; }

  // The two steps of take(), apart so that the tests can change the directory between them.
  // look: the identity of the entry under `name`, the entry itself (a link is not followed).
  struct candidate {
    bool gone = false;  // nothing under the name, or nothing that can be a trigger
    dev_t dev = 0;
    ino_t ino = 0;
  };
  static candidate look(int dir_fd, const char* name);
  // Locks the candidate's byte and looks the name up again: the entry under `name` must still
  // be the one locked. `opened`, when given, is called once the lock file is open (or could
  // not be), before the lock: the tests replace the lock file there.
  bool settle(const candidate& c, int dir_fd, const char* name,
              const std::function<void()>& opened = {});
  // The entry the last take() or settle() was for.
  const candidate& entry() const { return entry_; }

 private:
  candidate entry_;
  int fd_ = -1;
  off_t byte_ = 0;
  bool ofd_ = true;
  bool recorded_ = false;  // the claim's record was written: it is let go with the claim
  bool fuse_ = false;
  bool gone_ = false;
  std::string waiting_;
  bool stale_view_ = false;
  pass_listing* listing_ = nullptr;
  claim_key key_;
  int slot_ = -1;
  std::string trouble_;
  std::string caveat_;
  std::string refusal_;
};

// The claims one runner holds. Its handles must not outlive it.
class runner_claims {
 public:
  runner_claims() = default;
  runner_claims(const runner_claims&) = delete;
  runner_claims& operator=(const runner_claims&) = delete;

  // Claims the entry now named `name` in the directory open as `dir_fd` (the descriptor is
  // duplicated: it need not outlive the call), or in `dir` when `dir_fd` is -1.
  claim_answer claim(int dir_fd, const std::string& dir, const std::string& name);
  // The descriptors of the claims held now: every command launched meanwhile inherits them.
  const std::vector<int>& descriptors() const { return descriptors_; }
  // A new pass over the inbox begins: the listings read in the last one answer nothing more.
  void begin_pass() { listing_.begin_pass(); }
  const pass_listing& listings() const { return listing_; }

 private:
  friend class runner_claim;
  std::vector<int> descriptors_;
  pass_listing listing_;
};

}  // namespace platform::posix
