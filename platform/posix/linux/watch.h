// The change source of the runner's search on Linux: the searched directory watched through
// inotify, where its file system reports every change. What the changes mean for the kept names
// and the pause is kept_search's.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/kept_search.h"

namespace platform::posix {

// Whether changes to a directory on a file system of this type (statfs f_type) are reported by
// the kernel: local disk and memory file systems are, network and FUSE ones are not.
bool reports_changes(long fs_type);

class inotify_source final : public change_source {
 public:
  inotify_source() = default;
  ~inotify_source() override;
  inotify_source(const inotify_source&) = delete;
  inotify_source& operator=(const inotify_source&) = delete;

  bool watch(int fd, const std::string& dir, const struct stat& st) override;
  void drop() override;
  bool watching() const override { return wd_ >= 0; }
  void drain(change_sink& sink) override;
  int descriptor() const override { return inotify_fd_; }

 private:
  int inotify_fd_ = -1;
  int wd_ = -1;  // the watch on the directory, -1: none
};

}  // namespace platform::posix
