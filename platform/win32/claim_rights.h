// Who may use the folder's lock file on Windows. Whoever may open .kov-claims for reading may
// lock every byte of it and so hold every file of the folder back, and whoever owns it may give
// anyone that right: the lock file is used only when its owner and its access list are sound.
//
// The rule, by the security descriptors of the lock file and of its folder:
//   - Its owner is this runner's account, the folder's owner, the Administrators group or
//     SYSTEM: someone every runner of the folder trusts with the claims.
//   - It has an access list (a missing one, a NULL DACL, lets everyone do everything), and each
//     entry of it that allows reading or writing its data (which is what locking needs) is for
//     someone the folder lets create files (an entry of the folder's own list that allows adding
//     a file), or for one of the trusted above. Deny entries only take rights away, so the
//     allowing entries tell who may at most.
// A lock file a runner makes gets a list of its own, not inherited from the folder: full access
// for the trusted, reading and writing for those who may create files in the folder.
// Accounts are compared as they stand in the lists (a group is not opened up): a lock file that
// lets a group use it where the folder names only its members is refused.
//
// This part is plain data, so that the rule is tested by tables; claim.cc reads the descriptors.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

// An allowing entry of an access list: the account (its SID as text, "S-1-5-18") and the rights.
struct access_grant {
  std::string sid;
  unsigned long mask = 0;
  bool here = true;  // applies to the object itself, not only to what is made in it
};

struct object_rights {
  std::string owner;
  bool has_list = true;              // false: a NULL DACL
  std::vector<access_grant> grants;  // the allowing entries, in order
};

inline constexpr char system_sid[] = "S-1-5-18";
inline constexpr char administrators_sid[] = "S-1-5-32-544";

// What a runner does about a lock file whose rights break the rule.
enum class rights_fix {
  none,       // passes the files over, said
  set_list,   // its owner's runner gives it the sound list (and makes it anew where that fails)
  make_anew,  // moves it aside and makes it anew: the runner of the folder's owner, of an
              // administrator or of SYSTEM, who may mend the folder's things
};
struct rights_verdict {
  std::string refusal;  // why it cannot hold claims; "" when it can
  rights_fix fix = rights_fix::none;
};
// The verdict on the lock file with `file`'s rights, in a folder with `folder`'s, for a runner
// of the account `runner` (its SID), `admin` when that account is an administrator.
rights_verdict judge_claim_file_rights(const object_rights& file, const object_rights& folder,
                                       const std::string& runner, bool admin);

// The access list a runner gives the lock file it makes, in the text form of security
// descriptors (SDDL): protected from inheritance, full access for the trusted, reading and
// writing for those who may create files in the folder.
std::string claim_file_access_list(const object_rights& folder, const std::string& runner);

}  // namespace platform::win32
