// Where a path the user named leads, with every symbolic link on the way weighed by one rule:
// in a directory others may write to, a link another user made is not followed for writing
// (the kernel's protected_symlinks, applied to every such directory, sticky or not), and
// nothing is created through a dangling link there. Used by kov's log and kovcfg's saves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// A directory others may write to: writable by its group or by everyone.
bool others_may_write(const struct stat& dir);

// Whether writing may go through the link `link` standing in `dir`, for a program running as
// `runner`: outside directories others may write to always; inside one only a link of the
// runner's own or of the directory's owner (who may replace any entry there anyway).
bool may_follow_link(const struct stat& dir, const struct stat& link, uid_t runner);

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
};

// Resolves `path` as the kernel would, but reading each link itself, so that the rule sees
// every one. False with errno set (ENOENT for a missing directory on the way, ELOOP for a
// chain of too many links, EISDIR for a path naming a directory by a trailing slash).
bool resolve_path(const std::string& path, resolved_path& out);

}  // namespace platform
