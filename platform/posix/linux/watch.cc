#include "platform/posix/linux/watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::posix {

namespace {

// Every change to the directory's entries, a file's attributes (its mode decides how it is
// claimed), and the directory itself going away. Changes to the files' contents cannot change
// what a pass finds, so they wake nothing.
constexpr std::uint32_t watched_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
}  // namespace

bool reports_changes(long fs_type) {
  // Local disk and memory file systems: every change goes through this kernel, which reports
  // it. Left out on purpose: NFS, SMB/CIFS, FUSE (sshfs, virtiofs, ...), 9p, Ceph and other
  // network file systems, whose changes made elsewhere are never reported here; overlayfs,
  // whose lower layers can change underneath it; and every type not named.
  switch (static_cast<unsigned long>(fs_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0xCA451A4EUL:  // bcachefs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
    case 0x2FC12FC1UL:  // zfs
    case 0x4D44UL:      // vfat, msdos
    case 0x2011BAB0UL:  // exfat
      return true;
    default:
      return false;
  }
}

inotify_source::~inotify_source() {
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

void inotify_source::drop() {
  if (wd_ >= 0) inotify_rm_watch(inotify_fd_, wd_);
  wd_ = -1;
}

// The watch is set on the very directory open as `fd` (through /proc/self/fd), so it cannot land
// on another one put at its path meanwhile.
bool inotify_source::watch(int fd, const std::string& dir, const struct stat& st) {
  drop();
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || !reports_changes(static_cast<long>(fs.f_type))) return false;
  // Without an instance (the limit of instances reached) every poll reads in full.
  if (inotify_fd_ < 0) inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int wd = inotify_add_watch(inotify_fd_, self.c_str(), watched_events);
  if (wd < 0 && errno == ENOENT) {
    // No /proc: watch by the path, and make sure it still names the same directory.
    wd = inotify_add_watch(inotify_fd_, dir.c_str(), watched_events);
    struct stat again {};
    if (wd >= 0 && (stat(dir.c_str(), &again) != 0 || again.st_dev != st.st_dev ||
                    again.st_ino != st.st_ino)) {
      inotify_rm_watch(inotify_fd_, wd);
      wd = -1;
    }
  }
  wd_ = wd;  // -1: the limit of watches
  return wd_ >= 0;
}

void inotify_source::drain(change_sink& sink) {
  if (inotify_fd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = read(inotify_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      change c;
      if (e->mask & IN_Q_OVERFLOW) {
        c.what = change::kind::lost;
        sink.take(c);
        continue;
      }
      if (e->wd != wd_ || wd_ < 0) continue;  // a watch given up before
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (e->mask & IN_IGNORED) wd_ = -1;  // the kernel removed it
        c.what = change::kind::replaced;
        sink.take(c);
        continue;
      }
      if (e->len == 0) continue;
      c.name = e->name;
      if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
        c.what = change::kind::entered;
        c.directory = (e->mask & IN_ISDIR) != 0;
      } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
        c.what = change::kind::left;
      }
      sink.take(c);
    }
  }
}

std::unique_ptr<change_source> host_change_source() { return std::make_unique<inotify_source>(); }

}  // namespace platform::posix
