#include "platform/posix/linux/calls.h"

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

}  // namespace platform::posix
