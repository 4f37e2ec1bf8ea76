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
inline std::string claim_file_refusal(bool plain_file, std::uint64_t names) {
  if (!plain_file) return std::string(claim_file_name) + " is not a regular file";
  if (names != 1) return std::string(claim_file_name) + " has more than one name";
  return {};
}

// What a take's answer means, on every host. A take that lets the sequence run holds the claim,
// or finds that no claim can be had here (`trouble` says why: the file then runs unclaimed, as a
// lone runner runs it). A refused take means another runner holds the entry while a file still
// stands under the name (`file_there`, asked only then), and that the file is gone otherwise.
template <class Look>
claim_status status_of_take(bool may_run, const std::string& trouble, Look file_there) {
  if (may_run) return trouble.empty() ? claim_status::claimed : claim_status::unclaimed;
  return file_there() ? claim_status::held : claim_status::gone;
}

}  // namespace platform
