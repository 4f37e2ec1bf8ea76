// What a claim is, whatever the host: the part the POSIX and Windows claims share.
//
// A runner claims a file found in the inbox by locking one byte of the inbox's lock file, the
// byte that stands for the directory entry's own file number (that of a link itself, never of
// what it leads to). The trigger is never opened; commands may read, write, move or remove it
// while it is claimed. On POSIX the lock belongs to an open description of the lock file that
// the commands inherit, so the claim lasts as long as the command that handles the file, even
// when the runner itself is gone; on Windows, where no lock is inherited, the runner's job ends
// the command with it. The lock file's locks are the file server's own (NFSv4, SMB), so
// runners on several hosts exclude each other without any coordinator.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos.h"

namespace platform {

// The inbox's lock file: a dot-name, which the search never reports.
inline constexpr char claim_file_name[] = ".kov-claims";

// The byte of the lock file that stands for a directory entry with this file number (the inode
// on POSIX, the file ID on Windows), cut to 62 bits so that the byte stays well inside a signed
// 64-bit offset. Entries whose numbers differ only above bit 61 share a byte: one waits while
// the other's sequence runs, and never do both run at once.
constexpr std::int64_t claim_byte(std::uint64_t file_number) {
  return static_cast<std::int64_t>(file_number & ((std::uint64_t{1} << 62) - 1));
}

// Why what stands under claim_file_name cannot hold claims, "" when it can. Another writer of
// the inbox may have put anything there: only a plain file of one name is used, never a link,
// a folder, a device or a second name of a file elsewhere (locking it would touch that file).
// No runner ever claims through such a thing, so a runner that may moves it aside and makes
// the lock file anew (see claim_file_moved_aside); the others pass the files over.
inline std::string claim_file_refusal(bool plain_file, std::uint64_t names) {
  if (!plain_file) return std::string(claim_file_name) + " is not a regular file";
  if (names != 1) return std::string(claim_file_name) + " has more than one name";
  return {};
}

// The name an unusable thing under claim_file_name is moved to before it is removed (a dot-name,
// so never a trigger; a folder with something in it stays there). `serial` keeps the runner's
// names apart, `runner` those of runners at once.
inline std::string claim_file_moved_aside(unsigned long runner, unsigned serial) {
  return std::string(claim_file_name) + "-moved-" + std::to_string(runner) + "-" +
         std::to_string(serial);
}

// What a take that found no usable lock file does. A lock file that another runner may use
// and this one cannot (one it may not open, a transient error such as too many open files, a
// lock file that keeps being replaced): the file is passed over and the runner says why, since
// running it would run it beside the runner that holds it. Only where no claim can exist at all
// does the file run unclaimed, as a lone runner runs it: no lock file stands in the inbox and
// none can be made there (a directory the runner may not write, a read-only file system), or
// the file system has no locks.
enum class claim_failure { pass_over, run_unclaimed };

// How old the lock file's modification time may grow before a runner that uses it sets it to
// now, so that a clean-up of old files (find -mtime) leaves a lock file in use.
inline constexpr long long claim_file_fresh_seconds = 3600;

// What a take's answer means, on every host. A take that lets the sequence run holds the claim,
// or finds that no claim can be had here (`trouble` says why: the file then runs unclaimed, as a
// lone runner runs it). A refused take for want of a lock file this runner can use (`refusal`
// says why) passes the file over, said; any other refused take means another runner holds the
// entry while a file still stands under the name (`file_there`, asked only then), and that the
// file is gone otherwise.
template <class Look>
claim_status status_of_take(bool may_run, const std::string& trouble, const std::string& refusal,
                            Look file_there) {
  if (may_run) return trouble.empty() ? claim_status::claimed : claim_status::unclaimed;
  if (!refusal.empty()) return claim_status::refused;
  return file_there() ? claim_status::held : claim_status::gone;
}

}  // namespace platform
