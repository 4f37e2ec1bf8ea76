// Where a path the user named leads, with every symbolic link on the way weighed by one rule,
// as the kernel's protected_symlinks and sshd's StrictModes weigh them: in a directory others
// may write to, a link another user made is not followed (the kernel's rule, applied to every
// such directory, sticky or not), nothing is created through a dangling link there, and a file
// whose contents are run is not one another user put there. Used for every path kov trusts:
// the kov.cfg it runs, the directory it watches and its log; and by kovcfg's saves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform::posix {

// A directory others may write to: writable by its group or by everyone.
bool others_may_write(const struct stat& dir);

// Whether writing may go through the link `link` standing in `dir`, for a program running as
// `runner`: outside directories others may write to always; inside one only a link of the
// runner's own or of the directory's owner (who may replace any entry there anyway).
bool may_follow_link(const struct stat& dir, const struct stat& link, uid_t runner);

// Whether the file `file`, standing in `dir`, may be trusted by a program running as `runner`
// to hold what it runs: not one every user may write, and in a directory others may write to
// only the runner's own or the directory owner's. The reason when not; empty when it may.
std::string file_refusal(const struct stat& dir, const struct stat& file, uid_t runner);

// A path resolved one name at a time.
struct resolved_path {
  resolved_path() = default;
  ~resolved_path();
  resolved_path(const resolved_path&) = delete;
  resolved_path& operator=(const resolved_path&) = delete;

  int dir_fd = -1;   // the directory the entry stands in (O_PATH), closed with this
  std::string name;  // its name there: no symbolic link, unless `kernel_link`
  bool exists = false;
  bool via_link = false;  // the last name was reached through a symbolic link
  // The entry is a link the kernel makes (/dev/stdout's /proc/self/fd/1): the kernel follows
  // it to the open file itself, which no text names.
  bool kernel_link = false;
  // Why nothing may be written through this path (the first link the rule refuses, or a
  // dangling link in a directory others may write to); empty when writing may go on. Reading
  // follows the links regardless.
  std::string refusal;
  // The first link on the way that the rule refuses, for reading as for writing; empty when
  // there is none.
  std::string stranger_link;
};

// Why nothing may be read through the path: "not read through X, a symbolic link another user
// owns in a directory others may write to"; empty when it may be.
std::string read_refusal(const resolved_path& path);

// Resolves `path` as the kernel would, but reading each link itself, so that the rule sees
// every one. False with errno set (ENOENT for a missing directory on the way, ELOOP for a
// chain of too many links, EISDIR for a path naming a directory by a trailing slash).
bool resolve_path(const std::string& path, resolved_path& out);

// Opens the directory `path` names, to read its entries (with `to_enter` only to enter it),
// through no link the rule refuses. -1 with errno when it cannot be opened; refused, EPERM with
// the reason in `*refusal` (when given).
int open_directory(const std::string& path, std::string* refusal, bool to_enter = false);

}  // namespace platform::posix
