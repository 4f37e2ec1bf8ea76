// Single calls the POSIX host makes that only Linux answers, each behind a name of its own so
// that a port supplies its system's form (or says it has none).
#pragma once

namespace platform::posix {

// renameat(2) that never replaces a file already at `to` (EEXIST then): renameat2 with
// RENAME_NOREPLACE.
int rename_no_replace(int dir, const char* from, const char* to);

// Whether the directory open as `dir_fd` is the one that lists this process's own descriptors
// (/proc/self/fd, which /dev/stderr and the like lead to).
bool is_own_descriptor_folder(int dir_fd);

// Makes this process the one that adopts what its children leave behind (a subreaper), once;
// whether it is one.
bool adopt_orphans();

// Runs `child(arg)` in a new process that shares this one's memory, while this one waits until
// it has called execve or _exit (what vfork does; clone with CLONE_VM | CLONE_VFORK and a stack
// of its own). The new process's id, or -1 with errno set. One at a time.
int start_sharing_memory(int (*child)(void*), void* arg);

}  // namespace platform::posix
