// What a claim is, whatever the host: the part the POSIX and Windows claims share.
//
// A runner claims a file found in the inbox by locking one byte of the inbox's lock file, the
// byte that stands for the directory entry's own file number (that of a link itself, never of
// what it leads to). The trigger is never opened; commands may read, write, move or remove it
// while it is claimed. The lock belongs to an open description of the lock file that the
// commands inherit, so the claim lasts as long as the command that handles the file, even when
// the runner itself is gone. The lock file's locks are the file server's own (NFSv4, SMB), so
// runners on several hosts exclude each other without any coordinator.
#pragma once

#include <cstdint>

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

}  // namespace platform
