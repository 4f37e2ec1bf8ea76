#include "platform/posix/linux/claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/claim_policy.h"

namespace platform::posix {

static_assert(sizeof(off_t) == 8, "the claim's byte needs 64-bit offsets");

namespace {

// Never through a link, never waits on a fifo or a lease, never takes a terminal; launched
// commands get the descriptor only while a claim is held on it (see the launch).
constexpr int lock_flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

const std::string lock_name = claim_file_name;

struct lock_file {
  int fd = -1;
  bool writable = false;
  struct stat st {};    // of the file opened
  std::string trouble;  // why there is none
  claim_failure failure = claim_failure::pass_over;
};

// Who may make the lock file, move an unusable one aside and mend its mode: any runner that may
// write into an inbox without the sticky bit (whoever may write there may remove any trigger
// anyway), and in a sticky one only its owner's and root's runners, since the others may only
// drop files there and must not be able to hold them back.
bool keeps_lock_file(const struct stat& dir, uid_t me) {
  return (dir.st_mode & S_ISVTX) == 0 || me == dir.st_uid || me == 0;
}

// Read and write for whoever may write into the inbox, and no one else: those could remove or
// rename the triggers anyway, while a reader of the inbox who could lock bytes would hold its
// files back. In a sticky inbox only its owner may, and the group's bits count only where the
// file has the inbox's group.
mode_t lock_mode(const struct stat& dir, gid_t file_group) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if (dir.st_mode & S_ISVTX) return mode;
  if ((dir.st_mode & S_IWGRP) && file_group == dir.st_gid) mode |= S_IRGRP | S_IWGRP;
  if (dir.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
  return mode;
}

// Another writer of the inbox may have put anything under the name: only a regular file of one
// name is used, never a link to something else, a fifo, a device, or a second name of a file
// elsewhere (opening a program for writing keeps it from being run). In a sticky inbox it must
// also be its owner's (or root's): one a dropper made is theirs to lock as they please.
std::string unfit(const struct stat& st, const struct stat& dir) {
  std::string why = claim_file_refusal(S_ISREG(st.st_mode), st.st_nlink);
  if (why.empty() && (dir.st_mode & S_ISVTX) && st.st_uid != dir.st_uid && st.st_uid != 0)
    why = lock_name + " is not the directory's owner's";
  return why;
}

std::string failed(const char* what, int error) {
  return std::string(what) + " " + lock_name + ": " + std::strerror(error);
}

// The lock file as the rule wants it, where it is this runner's own: root gives its own to the
// inbox's owner, the group is the inbox's, the mode lock_mode's, whatever the umask and
// whatever an older runner or a hand gave it; and a modification time older than
// claim_file_fresh_seconds is set to now. Each step only where it is not so already, so that a
// claim in a lock file as it should be costs nothing here.
void mend(int fd, struct stat& st, const struct stat& dir, bool writable, uid_t me) {
  const bool mine = st.st_uid == me;
  if (me == 0 && st.st_uid == 0 && dir.st_uid != 0 && fchown(fd, dir.st_uid, dir.st_gid) == 0) {
    st.st_uid = dir.st_uid;
    st.st_gid = dir.st_gid;
  }
  if (mine && (dir.st_mode & (S_IWGRP | S_ISVTX)) == S_IWGRP && st.st_gid != dir.st_gid &&
      fchown(fd, static_cast<uid_t>(-1), dir.st_gid) == 0)
    st.st_gid = dir.st_gid;  // else not a member of that group: the group gets nothing
  const mode_t wanted = lock_mode(dir, st.st_gid);
  if (mine && (st.st_mode & 07777) != wanted && fchmod(fd, wanted) == 0)
    st.st_mode = (st.st_mode & ~07777) | wanted;
  if (writable && st.st_mtime < time(nullptr) - claim_file_fresh_seconds) futimens(fd, nullptr);
}

// Moves the unusable `found` away from the lock file's name and removes it. Something put
// there meanwhile (another runner's new lock file) is put back. Says why not, and `error`.
std::string move_aside(int dir_fd, const struct stat& found, int& error) {
  static unsigned serial = 0;
  const std::string aside = claim_file_moved_aside(static_cast<unsigned long>(getpid()), ++serial);
  if (renameat2(dir_fd, claim_file_name, dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0 &&
      (errno != EINVAL || renameat(dir_fd, claim_file_name, dir_fd, aside.c_str()) != 0)) {
    error = errno;
    return error == ENOENT ? std::string()
                           : std::string("cannot be moved aside: ") + std::strerror(error);
  }
  struct stat moved;
  if (fstatat(dir_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (moved.st_dev != found.st_dev || moved.st_ino != found.st_ino) {
    renameat2(dir_fd, aside.c_str(), dir_fd, claim_file_name, RENAME_NOREPLACE);
    return {};
  }
  // A folder with something in it stays, under its dot-name.
  unlinkat(dir_fd, aside.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0);
  return {};
}

lock_file refused(std::string why, claim_failure failure = claim_failure::pass_over) {
  lock_file lf;
  lf.trouble = std::move(why);
  lf.failure = failure;
  return lf;
}

// Whether an error making the lock file means that none can stand in the inbox at all.
bool none_can_be_made(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The lock file of the inbox `dir_fd`, open for locking. The rule: it is a regular file of one
// name, in a sticky inbox its owner's (or root's); whoever keeps it (keeps_lock_file) makes it
// when missing, moves anything else found under its name aside, and mends its owner, group,
// mode and time. A runner that cannot open or use it is told to pass the file over; only
// where none can be made is it told to run the file unclaimed.
lock_file open_lock_file(int dir_fd) {
  struct stat dir;
  if (fstat(dir_fd, &dir) != 0) return refused(failed("cannot look at the directory of", errno));
  const uid_t me = geteuid();
  const bool keeper = keeps_lock_file(dir, me);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    if (fstatat(dir_fd, claim_file_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return refused(failed("cannot look at", errno));
      if (!keeper)
        return refused(lock_name + " is missing, and only the owner of a directory with the " +
                       "sticky bit makes it");
      const int fd = openat(dir_fd, claim_file_name, O_RDWR | O_CREAT | O_EXCL | lock_flags,
                            S_IRUSR | S_IWUSR);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // another runner made it meanwhile
        return refused(failed("cannot create", errno), none_can_be_made(errno)
                                                           ? claim_failure::run_unclaimed
                                                           : claim_failure::pass_over);
      }
      lock_file lf;
      lf.fd = fd;
      lf.writable = true;
      if (fstat(fd, &lf.st) == 0) mend(fd, lf.st, dir, true, me);
      return lf;
    }
    if (std::string why = unfit(st, dir); !why.empty()) {
      if (!keeper) return refused(why);
      // On a read-only file system no lock file can ever stand here.
      int error = 0;
      if (std::string trouble = move_aside(dir_fd, st, error); !trouble.empty())
        return refused(why + ", and " + trouble,
                       error == EROFS ? claim_failure::run_unclaimed : claim_failure::pass_over);
      continue;
    }
    int fd = openat(dir_fd, claim_file_name, O_RDWR | lock_flags);
    bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      fd = openat(dir_fd, claim_file_name, O_RDONLY | lock_flags);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // removed or replaced meanwhile
      return refused(failed("cannot open", errno));
    }
    lock_file lf;
    lf.fd = fd;
    lf.writable = writable;
    if (fstat(fd, &lf.st) != 0) {
      close(fd);
      return refused(failed("cannot look at", errno));
    }
    if (!unfit(lf.st, dir).empty()) {  // replaced between the look and the open
      close(fd);
      continue;
    }
    mend(fd, lf.st, dir, writable, me);
    return lf;
  }
  return refused(lock_name + " keeps being replaced");
}

// Whether the lock file's name still stands for the file `opened` (the lock was set in a file
// that someone removed or replaced meanwhile: the next runner would make or find another).
bool still_named(int dir_fd, const struct stat& opened) {
  struct stat now;
  return fstatat(dir_fd, claim_file_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

struct flock claim_range(short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

enum class lock_result { set, held_elsewhere, unsupported, failed };

// Sets the lock; `ofd` tells which kind was set. A kernel without open file description locks
// falls back to the process's own lock, which still keeps runners apart while they live (but
// does not reach their commands).
lock_result set_lock(int fd, short type, off_t byte, bool& ofd, int& error) {
  struct flock range = claim_range(type, byte);
  ofd = true;
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return lock_result::set;
  error = errno;
  if (error == EINVAL) {
    ofd = false;
    range = claim_range(type, byte);
    if (fcntl(fd, F_SETLK, &range) == 0) return lock_result::set;
    error = errno;
  }
  if (error == EAGAIN || error == EACCES) return lock_result::held_elsewhere;
  // No locks on this file system, rather than none now (ENOLCK: the lock manager is out of
  // locks or out of reach).
  if (error == EINVAL || error == EOPNOTSUPP || error == ENOSYS) return lock_result::unsupported;
  return lock_result::failed;
}

void unlock(int fd, off_t byte, bool ofd) {
  struct flock range = claim_range(F_UNLCK, byte);
  fcntl(fd, ofd ? F_OFD_SETLK : F_SETLK, &range);
}

// Whether any other holder has a lock on the byte.
bool others_hold(int fd, off_t byte, bool ofd) {
  struct flock probe = claim_range(F_WRLCK, byte);
  if (fcntl(fd, ofd ? F_OFD_GETLK : F_GETLK, &probe) != 0) return true;  // cannot tell: let go
  return probe.l_type != F_UNLCK;
}

// What the file system under the inbox gives the record (statfs's f_type, once per device).
struct file_system {
  bool sure_view = false;  // a local file system: a look after the lock cannot be stale
  bool fuse = false;       // data read and written past the client's caches
  std::string caveat;      // what the mount is known not to give the claim
};

// The caveat of the mount of device `dev`, from /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT
// POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS".
std::string caveat_of(dev_t dev) {
  std::ifstream info("/proc/self/mountinfo");
  const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options, word;
    if (!(fields >> id >> parent >> numbers >> root >> point >> options) || numbers != wanted)
      continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    return claim_caveat(type, options + "," + super);
  }
  return {};
}

file_system file_system_of(int fd, dev_t dev) {
  static std::map<dev_t, file_system> known;
  if (auto it = known.find(dev); it != known.end()) return it->second;
  struct statfs st;
  file_system fs;
  if (fstatfs(fd, &st) != 0) return fs;  // unknown: not sure, and not cached
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x2FC12FC1:  // zfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
    case 0x4D44:      // vfat
    case 0x5346544E:  // ntfs
    case 0x2011BAB0:  // exfat
    case 0x794C7630:  // overlayfs (a container's disk)
      fs.sure_view = true;
      break;
    case 0x65735546:  // FUSE (GlusterFS among others)
      fs.fuse = true;
      break;
    default:  // NFS, SMB and CIFS, and whatever else: a look may come from a cache
      break;
  }
  if (!fs.sure_view) fs.caveat = caveat_of(dev);
  known.emplace(dev, fs);
  return fs;
}

// The record table in the lock file's data, under the buckets' locks.
class lock_file_table final : public file_claim_table {
 public:
  lock_file_table(int fd, bool ofd, bool fuse) : fd_(fd), ofd_(ofd), fuse_(fuse) {}

  bool lock_bucket(std::size_t bucket) override {
    struct timespec pause {
      0, 100'000
    };
    for (int tries = 0; tries < 200; ++tries) {
      struct flock range = claim_range(F_WRLCK, claim_bucket_byte(bucket));
      if (fcntl(fd_, ofd_ ? F_OFD_SETLK : F_SETLK, &range) == 0) return true;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
      nanosleep(&pause, nullptr);
      pause.tv_nsec = std::min<long>(pause.tv_nsec * 2, 20'000'000);
    }
    return false;
  }
  void unlock_bucket(std::size_t bucket) override { unlock(fd_, claim_bucket_byte(bucket), ofd_); }
  bool claimed_elsewhere(std::uint64_t file_number) override {
    return others_hold(fd_, claim_byte(file_number), ofd_);
  }

 protected:
  long long read_at(std::int64_t offset, unsigned char* bytes, std::size_t size) override {
    // Through an aligned buffer: on FUSE the descriptor is O_DIRECT.
    if (size > buffer_.size()) return -1;
    const ssize_t got = pread(fd_, buffer_.data(), size, offset);
    if (got > 0) std::memcpy(bytes, buffer_.data(), static_cast<std::size_t>(got));
    return got;
  }
  bool write_at(std::int64_t offset, const unsigned char* bytes, std::size_t size) override {
    if (size > buffer_.size()) return false;
    std::memcpy(buffer_.data(), bytes, size);
    if (pwrite(fd_, buffer_.data(), size, offset) != static_cast<ssize_t>(size)) return false;
    if (!fuse_) return true;
    // A GlusterFS client may still hold the write back when the unlock goes out; a read of the
    // same bytes through the same descriptor waits for it to reach the server.
    return pread(fd_, buffer_.data(), size, offset) == static_cast<ssize_t>(size) &&
           std::memcmp(buffer_.data(), bytes, size) == 0;
  }
  void grow() override {
    // A hole costs no space where holes exist; without room the file grows bucket by bucket.
    if (ftruncate(fd_, claim_table_bytes) != 0) {
    }
  }

 private:
  int fd_;
  bool ofd_;
  bool fuse_;
  alignas(4096) claim_bucket_data buffer_{};
};

// The look no client cache answers: the directory's attributes fetched anew (on NFS a changed
// directory then drops its cached names and listing) and a listing read from a new open, each
// entry's key handed to `add`. False when it could not be read to its end.
template <class Add>
bool list_anew(int dir_fd, Add&& add) {
  struct statx dir_now;
  statx(dir_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &dir_now);
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    add(claim_key_of(static_cast<std::uint64_t>(entry->d_ino), entry->d_name));
  }
  closedir(dir);
  return whole;
}

}  // namespace

file_claim::candidate file_claim::look(int dir_fd, const char* name) {
  candidate c;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    c.gone = true;
    return c;
  }
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  return c;
}

bool file_claim::settle(const candidate& c, int dir_fd, const char* name,
                        const std::function<void()>& opened) {
  release();
  gone_ = false;
  waiting_.clear();
  entry_ = c;
  const off_t byte = claim_byte(static_cast<std::uint64_t>(c.ino));
  for (int attempt = 0; attempt < 3; ++attempt) {
    lock_file lf = open_lock_file(dir_fd);
    if (opened) opened();
    if (lf.fd < 0) {
      if (lf.failure == claim_failure::run_unclaimed) {
        trouble_ = lf.trouble;
        return true;  // no one can claim it here: run as a lone runner runs it
      }
      refusal_ = lf.trouble;
      return false;
    }
    bool ofd = true;
    int error = 0;
    switch (set_lock(lf.fd, lf.writable ? F_WRLCK : F_RDLCK, byte, ofd, error)) {
      case lock_result::held_elsewhere:
        close(lf.fd);
        return false;
      case lock_result::unsupported:
        close(lf.fd);
        trouble_ = std::string("no locks on ") + lock_name + ": " + std::strerror(error);
        return true;
      case lock_result::failed:
        close(lf.fd);
        refusal_ = std::string("cannot lock ") + lock_name + ": " + std::strerror(error);
        return false;
      case lock_result::set:
        break;
    }
    // Removed or replaced since it was opened: another runner may hold the same byte of the
    // file now under the name. The claim is taken again there.
    if (!still_named(dir_fd, lf.st)) {
      unlock(lf.fd, byte, ofd);
      close(lf.fd);
      continue;
    }
    // A read lock is shared: it is a claim only while no other holder stands beside it. And
    // the name may have been given to another entry between the look and the lock (the one
    // looked at having been moved on by the runner that held it meanwhile): the claim is good
    // only for the entry that still bears the name.
    struct stat now;
    if ((!lf.writable && others_hold(lf.fd, byte, ofd)) ||
        fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != c.dev ||
        now.st_ino != c.ino) {
      unlock(lf.fd, byte, ofd);
      close(lf.fd);
      return false;
    }
    // What the record says; a lock file the runner may only read holds no record of its own.
    recorded_ = false;
    if (lf.writable) {
      const file_system fs = file_system_of(lf.fd, c.dev);
      // On FUSE the table is read and written past the client's page cache.
      if (fs.fuse) fcntl(lf.fd, F_SETFL, fcntl(lf.fd, F_GETFL) | O_DIRECT);
      lock_file_table table(lf.fd, ofd, fs.fuse);
      const claim_key key = claim_key_of(static_cast<std::uint64_t>(c.ino), name);
      // Without a pass to share it, a listing answers this claim alone.
      pass_listing own;
      pass_listing& listing = listing_ != nullptr ? *listing_ : own;
      const record_claimed claimed = record_claim(table, key, fs.sure_view && !stale_view_, [&] {
        return listing.look(key, [&](const auto& add) { return list_anew(dir_fd, add); });
      });
      if (claimed.answer != record_answer::run) {
        gone_ = claimed.answer == record_answer::gone;
        if (claimed.answer == record_answer::wait) waiting_ = claimed.why;
        unlock(lf.fd, byte, ofd);
        close(lf.fd);
        return false;
      }
      caveat_ = fs.caveat;
      recorded_ = true;
      key_ = key;
      slot_ = claimed.slot;
      fuse_ = fs.fuse;
    }
    fd_ = lf.fd;
    byte_ = byte;
    ofd_ = ofd;
    return true;
  }
  refusal_ = lock_name + " keeps being replaced";
  return false;
}

bool file_claim::take(int dir_fd, const char* name) {
  release();
  const candidate c = look(dir_fd, name);
  if (c.gone) return false;
  return settle(c, dir_fd, name);
}

void file_claim::release() {
  trouble_.clear();
  refusal_.clear();
  if (fd_ < 0) return;
  if (recorded_) {
    lock_file_table table(fd_, ofd_, fuse_);
    record_let_go(table, key_, slot_);
  }
  // A program a command left running still has the description: the unlock reaches it too.
  unlock(fd_, byte_, ofd_);
  close(fd_);
  fd_ = -1;
}

// The runner's handle on a file it took: the claim (when one could be had), and the directory
// and name it was taken on, to tell whether the name still names that entry.
class runner_claim final : public held_claim {
 public:
  // `dir_fd` (owned from now on) is the directory; -1 where it could not be opened, and then
  // `path` names the entry.
  runner_claim(runner_claims& owner, int dir_fd, std::string name, std::string path)
      : owner_(owner), dir_fd_(dir_fd), name_(std::move(name)), path_(std::move(path)) {
    claim_.share_listings(&owner_.listing_);
  }
  ~runner_claim() override {
    if (claim_.held()) std::erase(owner_.descriptors_, claim_.descriptor());
    claim_.release();
    if (dir_fd_ >= 0) close(dir_fd_);
  }
  runner_claim(const runner_claim&) = delete;
  runner_claim& operator=(const runner_claim&) = delete;

  // The take, and what its answer means.
  claim_status take() {
    const bool may_run = claim_.take(dir_fd_, name_.c_str());
    if (claim_.held()) owner_.descriptors_.push_back(claim_.descriptor());
    return status_of_take(may_run, claim_.gone(), claim_.trouble(), claim_.refusal(), [this] {
      struct stat st;
      return fstatat(dir_fd_, name_.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    });
  }
  const std::string& trouble() const { return claim_.trouble(); }
  const std::string& waiting() const { return claim_.waiting(); }
  const std::string& caveat() const { return claim_.caveat(); }
  const std::string& refusal() const { return claim_.refusal(); }
  // Without a claim: only which entry the name stands for now.
  void look() { entry_ = file_claim::look(AT_FDCWD, path_.c_str()); }

  bool still_named() override {
    const file_claim::candidate now = dir_fd_ >= 0 ? file_claim::look(dir_fd_, name_.c_str())
                                                   : file_claim::look(AT_FDCWD, path_.c_str());
    const file_claim::candidate& taken = dir_fd_ >= 0 ? claim_.entry() : entry_;
    return !now.gone && now.dev == taken.dev && now.ino == taken.ino;
  }

 private:
  runner_claims& owner_;
  file_claim claim_;
  file_claim::candidate entry_;  // without a directory
  int dir_fd_;
  std::string name_, path_;
};

claim_answer runner_claims::claim(int dir_fd, const std::string& dir, const std::string& name) {
  claim_answer answer;
  const int fd = dir_fd >= 0 ? fcntl(dir_fd, F_DUPFD_CLOEXEC, 0)
                             : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;
  auto taken = std::make_unique<runner_claim>(*this, fd, name, dir + "/" + name);
  if (fd < 0) {
    // No claim without the directory (too many open files, say), while another runner may hold
    // the file: passed over, if it is there.
    taken->look();
    if (!taken->still_named()) return answer;
    answer.status = claim_status::refused;
    answer.why = "cannot open the directory: " + std::string(std::strerror(error));
  } else {
    answer.status = taken->take();
    if (answer.status == claim_status::unclaimed) answer.why = taken->trouble();
    if (answer.status == claim_status::held) answer.why = taken->waiting();
    answer.caveat = taken->caveat();
    if (answer.status == claim_status::refused) answer.why = taken->refusal();
  }
  if (answer.status == claim_status::claimed || answer.status == claim_status::unclaimed)
    answer.handle = std::move(taken);
  return answer;
}

}  // namespace platform::posix
