// The claim a runner holds on the file whose sequence it runs, so that several runners can
// share one folder, also from several Windows machines that reach it over SMB: a file another
// runner has claimed is passed over as if it were not there. What a claim is lies in
// claim_policy.h: here is its Windows form.
//
// The claim is a LockFileEx lock on the byte of the folder's lock file that stands for the
// entry's file ID, read from the entry itself (opened as a reparse point, not followed, for its
// attributes alone and sharing everything, then closed at once): the trigger is never opened for
// reading or writing its data, and no one's access to it is ever refused. Over SMB the lock is
// the file server's. The lock file is opened for reading and writing (its data holds the record
// of the entries claimed lately, keyed by file ID, name and creation time, see claim_policy.h; a
// runner that may only read it still claims, keeping no record), created hidden when missing,
// never through a link, and used only when it is a file of one name (on a local drive, also only
// when its owner and access list are sound, and made with a list of its own: claim_rights.h). On
// a share the runner's look may come from the client's caches: an entry with a record waits
// until the record is older than any cache.
//
// A Windows lock belongs to the handle of the process that set it: the commands do not inherit
// it. When kov.exe is ended outright, Windows lets go of the lock as it closes the process's
// handles; closing the handle of kov.exe's job in the same step ends the command and everything
// it started, so no command is left running on a file that is no longer claimed.
//
// The lock file is opened without delete sharing, so that no one removes or renames it while a
// claim is held in it. Whatever else stands under its name (a folder, a link, a second name of
// another file) is moved aside and the lock file made anew. Where no claim can exist at all (a
// read-only folder without a lock file, a file system without locks) the file runs unclaimed,
// as a lone runner runs it, and trouble() says why; where a lock file stands that this runner
// cannot use, the file is passed over and refusal() says why (claim_policy.h).
#pragma once

#include <functional>
#include <string>

#include "platform/claim_policy.h"
#include "platform/dos.h"

namespace platform::win32 {

// A directory entry's identity: the volume's serial number and the 128-bit file ID.
struct entry_id {
  unsigned long long volume = 0;
  unsigned long long id_low = 0;
  unsigned long long id_high = 0;
  friend bool operator==(const entry_id&, const entry_id&) = default;
  // The file number claim_byte() takes: the ID folded to 64 bits (on NTFS the upper half is
  // zero, so this is the file index itself).
  unsigned long long file_number() const { return id_low ^ id_high; }
};

class file_claim {
 public:
  file_claim() = default;
  ~file_claim() { release(); }
  file_claim(const file_claim&) = delete;
  file_claim& operator=(const file_claim&) = delete;

  // Claims the entry now named `name` in the folder `dir`, letting go of any claim held before.
  // True when its sequence may run: the claim is held, or no claim can be had here. False when
  // another holds it, or nothing (or a folder) is under the name.
  bool take(const std::wstring& dir, const std::wstring& name);
  // Lets go of the claim.
  void release();
  bool held() const { return handle_ != nullptr; }
  // Why the last take() ran its file unclaimed; empty when it did not.
  const std::string& trouble() const { return trouble_; }
  // Whether the last take() failed because the entry was run and moved on, as the record tells.
  bool gone() const { return gone_; }
  // Why the last take() failed though nobody else holds the entry: the record cannot tell yet
  // (see record_claimed::why); empty when another runner holds it.
  const std::string& waiting() const { return waiting_; }
  // Judges the record as on a share, whose looks may be stale, also on a local disk (for the
  // tests).
  void treat_view_as_stale(bool stale) { stale_view_ = stale; }
  // Why the last take() passed its file over for want of a lock file it could use (see
  // claim_failure); empty when it did not.
  const std::string& refusal() const { return refusal_; }

  // The two steps of take(), apart so that the tests can change the folder between them.
  // look: the identity of the entry at `path` itself (a link or other reparse point is not
  // followed).
  struct candidate {
    bool gone = false;  // nothing at the path, or a folder
    entry_id id;
    // Its creation time (FILETIME's count): a file server may give a new file a removed one's
    // file ID, never its creation time, which the record's key holds with the name.
    unsigned long long made = 0;
  };
  static candidate look(const std::wstring& path);
  // Locks the candidate's byte and looks at the name again: the entry under `name` must still
  // be the one locked.
  // `opened`, when given, is called once the lock file is open (or could not be), before the
  // lock: the tests replace the lock file there.
  bool settle(const candidate& c, const std::wstring& dir, const std::wstring& name,
              const std::function<void()>& opened = {});
  // The entry the last take() or settle() was for.
  const candidate& entry() const { return entry_; }

 private:
  candidate entry_;
  void* handle_ = nullptr;  // the lock file, while the claim is held
  long long byte_ = 0;
  bool recorded_ = false;  // the claim's record was written: it is let go with the claim
  bool gone_ = false;
  std::string waiting_;
  bool stale_view_ = false;
  claim_key key_;
  int slot_ = -1;
  std::string trouble_;
  std::string refusal_;
};

// The runner's claim call: claims the entry now named `name` in the folder `dir`, and hands the
// claim out as the runner's handle (also where the file runs unclaimed, to tell whether the name
// still names the entry taken).
claim_answer claim_entry(const std::wstring& dir, const std::wstring& name);

}  // namespace platform::win32
