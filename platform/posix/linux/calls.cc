#include "platform/posix/linux/calls.h"

#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace platform::posix {

int rename_no_replace(int dir, const char* from, const char* to) {
  return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}

bool is_own_descriptor_folder(int dir_fd) {
  struct stat dir {
  }, self{};
  return ::fstat(dir_fd, &dir) == 0 && ::stat("/proc/self/fd", &self) == 0 &&
         dir.st_dev == self.st_dev && dir.st_ino == self.st_ino;
}

bool adopt_orphans() {
  static const bool adopting = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  return adopting;
}

namespace {

// The new process's stack: one starts at a time, and this process waits until it has left it.
alignas(64) char child_stack[64 * 1024];

}  // namespace

int start_sharing_memory(int (*child)(void*), void* arg) {
  return clone(child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

}  // namespace platform::posix
