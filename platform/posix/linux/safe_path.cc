#include "platform/posix/linux/safe_path.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace platform::posix {

namespace {

// As many links as the kernel follows in one path.
constexpr int most_links = 40;

// An open descriptor, closed when replaced or at the end.
class held_fd {
 public:
  explicit held_fd(int fd = -1) : fd_(fd) {}
  ~held_fd() { reset(); }
  held_fd(const held_fd&) = delete;
  held_fd& operator=(const held_fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The names of `path` onto `todo`, the first on top.
void push_names(std::vector<std::string>& todo, const std::string& path) {
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t start = path.rfind('/', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    if (end > start) todo.push_back(path.substr(start, end - start));
    end = start == 0 ? 0 : start - 1;
  }
}

constexpr const char* link_owned_elsewhere =
    ", a symbolic link another user owns in a directory others may write to";

int open_root(const std::string& path) {
  return ::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool on_proc(int dir_fd) {
  struct statfs fs {};
  return ::fstatfs(dir_fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

bool others_may_write(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool may_follow_link(const struct stat& dir, const struct stat& link, uid_t runner) {
  return !others_may_write(dir) || link.st_uid == runner || link.st_uid == dir.st_uid;
}

std::string file_refusal(const struct stat& dir, const struct stat& file, uid_t runner) {
  if ((file.st_mode & S_IWOTH) != 0) return "every user may write it";
  if (others_may_write(dir) && file.st_uid != runner && file.st_uid != dir.st_uid)
    return "another user (uid " + std::to_string(file.st_uid) +
           ") owns it, in a directory others may write to";
  return {};
}

std::string read_refusal(const resolved_path& path) {
  if (path.stranger_link.empty()) return {};
  return "not read through " + path.stranger_link + link_owned_elsewhere;
}

resolved_path::~resolved_path() {
  if (dir_fd >= 0) ::close(dir_fd);
}

bool resolve_path(const std::string& path, resolved_path& out) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (path.back() == '/') {
    errno = EISDIR;
    return false;
  }
  held_fd dir(open_root(path));
  if (dir.get() < 0) return false;
  std::vector<std::string> todo;
  push_names(todo, path);
  int links = 0;
  // The link in a directory others may write to that the last name was reached through, if any.
  std::string open_link;
  bool through_link = false;
  std::string refusal;
  std::string stranger_link;
  // The entry found: `name` in the directory open now.
  auto found = [&](const std::string& name, bool exists, bool kernel_link) {
    out.name = name;
    out.exists = exists;
    out.kernel_link = kernel_link;
    out.via_link = through_link;
    out.refusal = refusal;
    out.stranger_link = stranger_link;
    out.dir_fd = dir.release();
    return true;
  };
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    if (!last && name == ".") continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return false;
      if (!open_link.empty() && refusal.empty())
        refusal = "not created through " + open_link +
                  "'s dangling symbolic link in a directory others may write to";
      return found(name, false, false);
    }
    if (S_ISLNK(st.st_mode) && on_proc(dir.get())) {
      // The kernel's own links name open files and processes, not paths.
      if (last) return found(name, true, true);
      const int next = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) return false;
      dir.reset(next);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > most_links) {
        errno = ELOOP;
        return false;
      }
      // The link itself, held open, so its owner and its text are those of one link.
      held_fd link(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat link_st {};
      struct stat dir_st {};
      if (link.get() < 0 || ::fstat(link.get(), &link_st) != 0 || ::fstat(dir.get(), &dir_st) != 0)
        return false;
      if (!S_ISLNK(link_st.st_mode)) {
        // Replaced meanwhile: looked at again (counted, so the swaps cannot hold us for ever).
        todo.push_back(name);
        continue;
      }
      if (stranger_link.empty() && !may_follow_link(dir_st, link_st, ::geteuid())) {
        stranger_link = name;
        if (refusal.empty()) refusal = "not written through " + name + link_owned_elsewhere;
      }
      through_link = through_link || last;
      if (last && others_may_write(dir_st)) open_link = name;
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(link.get(), "", text, sizeof text);
      if (n < 0) return false;
      if (n == 0 || static_cast<std::size_t>(n) == sizeof text) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
      }
      const std::string target(text, static_cast<std::size_t>(n));
      if (target[0] == '/') {
        dir.reset(open_root(target));
        if (dir.get() < 0) return false;
      }
      // A target ending in a slash names a directory, which the last name cannot be written as.
      if (last && target.back() == '/') {
        errno = EISDIR;
        return false;
      }
      push_names(todo, target);
      if (todo.empty()) todo.push_back(".");  // a link to "/"
      continue;
    }
    if (last) return found(name, true, false);
    const int next =
        ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat now {};
      if (errno == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(now.st_mode)) {
        // Made a link meanwhile: looked at again, counted as a link.
        if (++links > most_links) {
          errno = ELOOP;
          return false;
        }
        todo.push_back(name);
        continue;
      }
      return false;
    }
    dir.reset(next);
  }
  // A path of "." and ".." alone.
  return found(".", true, false);
}

int open_directory(const std::string& path, std::string* refusal, bool to_enter) {
  // The directory itself, whatever trailing slashes name it.
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  for (int attempt = 0; attempt < 3; ++attempt) {
    resolved_path place;
    if (!resolve_path(named, place)) return -1;
    if (const std::string why = read_refusal(place); !why.empty()) {
      if (refusal) *refusal = why;
      errno = EPERM;
      return -1;
    }
    if (!place.exists) {
      errno = ENOENT;
      return -1;
    }
    int flags = (to_enter ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
    if (!place.kernel_link) flags |= O_NOFOLLOW;
    const int fd = ::openat(place.dir_fd, place.name.c_str(), flags);
    // ELOOP: a link took the directory's place meanwhile, which is weighed again.
    if (fd >= 0 || errno != ELOOP || place.kernel_link) return fd;
  }
  errno = ELOOP;
  return -1;
}

}  // namespace platform::posix
