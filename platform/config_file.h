// The few file calls kov.cfg's load and save are made of. The policy (what is created, checked,
// refused and replaced, and the reasons) is written once, in config/config_record.cc; each host
// supplies these calls (platform/posix/config_file.cc, platform/win32/config_file.cc). Every
// call that can fail returns 0 or the errno value saying why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace platform {

// The host's calls that let go of a handle and of a lock held through one.
void close_host_handle(std::intptr_t value) noexcept;
class host_handle;
void release_save_lock(const host_handle& lock) noexcept;

// A host's handle: a descriptor on POSIX, a HANDLE on Windows (both -1 when there is none),
// closed with its holder.
class host_handle {
 public:
  host_handle() = default;
  explicit host_handle(std::intptr_t value) noexcept : value_(value) {}
  ~host_handle() { reset(); }
  host_handle(host_handle&& other) noexcept : value_(std::exchange(other.value_, none)) {}
  host_handle& operator=(host_handle&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, none);
    }
    return *this;
  }
  host_handle(const host_handle&) = delete;
  host_handle& operator=(const host_handle&) = delete;

  bool valid() const { return value_ != none; }
  std::intptr_t get() const { return value_; }
  // Gives the handle up without closing it, for a caller that closes it itself.
  std::intptr_t release() noexcept { return std::exchange(value_, none); }
  void reset() noexcept {
    if (valid()) close_host_handle(std::exchange(value_, none));
  }

 private:
  static constexpr std::intptr_t none = -1;
  std::intptr_t value_ = none;
};

// The lock on the saves of the files in one directory, let go of when destroyed.
class save_lock {
 public:
  save_lock() = default;
  ~save_lock() { release(); }
  save_lock(save_lock&& other) noexcept = default;
  save_lock& operator=(save_lock&& other) noexcept {
    if (this != &other) {
      release();
      handle = std::move(other.handle);
    }
    return *this;
  }

  bool held() const { return handle.valid(); }
  host_handle handle;

 private:
  void release() noexcept {
    if (held()) release_save_lock(handle);
    handle.reset();
  }
};

// Which file a name led to, and when its status last changed: equal identities are one file,
// untouched since. Filled by the host and only compared.
struct file_identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t changed = 0;
  bool operator==(const file_identity&) const = default;
};

// Where a path led: the directory it stands in, kept open where the host works relative to
// it (POSIX), and its name there (on Windows the whole path).
struct file_place {
  host_handle dir;
  std::string name;
};

// Finds where `path` leads. `write_refusal` says why nothing may be written there although it
// may be read (a link another user planted), empty otherwise; `read_refusal` why what stands
// there may not be run for that link. ENOENT: no directory to hold it.
int locate_file(const char* path, file_place& out, std::string& write_refusal,
                std::string& read_refusal);

// Why the open file `file`, found at `at`, may not be trusted to hold what a program runs
// (another user may have put it there or may write it), into `refusal`; empty when it may.
int trust_for_running(const file_place& at, const host_handle& file, std::string& refusal);

// Opens the existing file for update, or where that is refused for reading (`write_error` then
// says why not), not following a link that stands in its place. A directory is refused with
// EISDIR, anything else that is no regular file with EINVAL; ENOENT when nothing is there.
int open_existing(const file_place& at, host_handle& file, int& write_error);

// Opens `path` for reading alone, following links; only a regular file, as above.
int open_to_read(const char* path, host_handle& file);

// Reads from the start up to `buf.size()` bytes, their count into `got`; what a short file
// lacks is left as it is.
int read_start(const host_handle& file, std::span<unsigned char> buf, std::size_t& got);

int identify(const host_handle& file, file_identity& id);

// What stands under the name now: the name itself, not what a link in its place names.
struct standing_file {
  bool there = false;
  bool regular = false;    // a regular file, no link
  bool directory = false;  // a directory
  file_identity identity;
  unsigned links = 1;  // its names
  // What a replacement keeps of it: the permission bits and owner on POSIX, the attributes on
  // Windows. Only the host reads these.
  std::uint32_t kept = 0, owner = 0, group = 0;
};
standing_file look_up(const file_place& at);

// Writes `bytes` into a new file named `temp` beside the place's name, flushed to the disk.
// It looks like `like` where given (the file it is to replace), else like any new file. EEXIST
// when something has the name `temp`; on any failure no file of that name is left.
int write_temporary(const file_place& at, const std::string& temp,
                    std::span<const unsigned char> bytes, const standing_file* like);

// Gives the finished file `temp` the place's name unless something stands there already
// (EEXIST then). The name `temp` is gone afterwards either way.
int link_into_place(const file_place& at, const std::string& temp);

// Puts the finished file `temp` in the place of the file standing under the name, in one step.
// The name `temp` is gone afterwards either way.
int replace_by_rename(const file_place& at, const std::string& temp);

// Opens the file under the name for writing, not following a link there (ELOOP on POSIX).
int open_for_writing(const file_place& at, host_handle& file);

// Writes `bytes` over the open file from its start, cuts it there, flushes and closes it.
int write_whole(host_handle& file, std::span<const unsigned char> bytes);

// Takes the lock on the saves in the place's directory, waiting `wait_ms` at most for another
// holder to let go: ETIMEDOUT when it did not.
int lock_directory(const file_place& at, save_lock& lock, int wait_ms);
// What that lock is, for a message: "an flock on the directory".
extern const char* const save_lock_name;

}  // namespace platform
