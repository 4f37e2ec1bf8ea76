// kov.cfg on Windows, opened by its UTF-16 name. The load sequence is the one of every host: open
// for update or else for reading, or announce, create the zero-filled file under a temporary
// name, move it into place without replacing anything that appeared meanwhile, and reopen it.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "config/config_record.h"
#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace {

using platform::win32::errno_of;
using platform::win32::widen;

constexpr const char* creating_message =
    " KORVALENTH Configuration file not found, creating one....\n";

std::string reason(const char* path, int err) {
  return std::string(path) + ": " + std::strerror(err);
}

// Opens an existing regular file for update if allowed, else for reading (`write_errno` then
// says why not); INVALID_HANDLE_VALUE with `*error` set when it cannot be opened at all.
HANDLE open_existing(const std::wstring& path, int& write_errno, int* error) {
  write_errno = 0;
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *error = EISDIR;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int rw_error = errno_of(GetLastError());
    if (rw_error == ENOENT) {
      *error = ENOENT;
      return h;
    }
    h = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *error = rw_error;
      return h;
    }
    write_errno = rw_error;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = EINVAL;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Reads up to record_size bytes; a short file leaves the rest zero.
bool read_record(HANDLE h, unsigned char* buf, const char* path, std::string* err) {
  DWORD got = 0;
  while (got < record_size) {
    DWORD n = 0;
    if (!ReadFile(h, buf + got, static_cast<DWORD>(record_size - got), &n, nullptr)) {
      *err = reason(path, errno_of(GetLastError()));
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  return true;
}

// Writes the zero-filled record as a new file moved to `path`; EEXIST in `*error` when a file
// stood there already (it is kept), another errno value when the creation failed.
// A new file beside `path`, named `path`.XXXXXX, open for writing; INVALID_HANDLE_VALUE with
// the Windows error in `*failure` when none could be made.
HANDLE create_temp_beside(const std::wstring& path, std::wstring& temp, DWORD* failure) {
  static const wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path + L".";
    for (int i = 0; i < 6; ++i) temp += letters[random() % (std::size(letters) - 1)];
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    *failure = GetLastError();
    if (*failure != ERROR_FILE_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

bool create_zero_filled(const std::wstring& path, int* error) {
  std::wstring temp;
  DWORD failed = 0;
  HANDLE h = create_temp_beside(path, temp, &failed);
  if (h == INVALID_HANDLE_VALUE) {
    *error = errno_of(failed);
    return false;
  }
  const unsigned char zeros[record_size] = {};
  DWORD written = 0;
  bool ok = WriteFile(h, zeros, record_size, &written, nullptr) && written == record_size &&
            FlushFileBuffers(h);
  DWORD failure = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (ok && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    failure = GetLastError();
  }
  if (!ok) {
    DeleteFileW(temp.c_str());
    *error = failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS ? EEXIST
                                                                             : errno_of(failure);
  }
  return ok;
}

// Which file a handle is open on: its volume and its index there. False when not known.
bool identity_of(HANDLE h, std::uint64_t& volume, std::uint64_t& index, DWORD* links = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  volume = info.dwVolumeSerialNumber;
  index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

// What stands under the name now, the name itself rather than what a link names.
struct standing {
  bool there = false;
  bool regular = false;
  bool directory = false;
  std::uint64_t volume = 0, index = 0;
  DWORD links = 1;
  DWORD attributes = 0;
};

standing look_up(const std::wstring& path) {
  standing s;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return s;
  s.there = true;
  s.attributes = attributes;
  s.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.regular = !s.directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  HANDLE h = CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    if (!identity_of(h, s.volume, s.index, &s.links)) s.regular = false;
    CloseHandle(h);
  } else {
    s.regular = false;
  }
  return s;
}

bool write_all(HANDLE h, const unsigned char* buf, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!WriteFile(h, buf + done, size - done, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

// The record written into the loaded file itself: where the directory refuses a new file or the
// move, or the file has several names.
bool write_in_place(const unsigned char* buf, const config_place& place, std::string* err,
                    const std::string& changed) {
  const std::wstring wpath = widen(place.name);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    *err = e == ERROR_FILE_NOT_FOUND ? changed : reason(place.path.c_str(), errno_of(e));
    return false;
  }
  // Checked on the open file, so nothing put in its place meanwhile is written.
  std::uint64_t volume = 0, index = 0;
  if (!identity_of(h, volume, index) || volume != place.dev || index != place.ino) {
    CloseHandle(h);
    *err = changed;
    return false;
  }
  const bool ok = write_all(h, buf, record_size) && SetEndOfFile(h) && FlushFileBuffers(h);
  const DWORD failure = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) *err = reason(place.path.c_str(), errno_of(failure));
  return ok;
}

// The directory refuses the new file or the move, but the file itself may still be written.
bool directory_refuses(DWORD e) {
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
         e == ERROR_NOT_SAME_DEVICE;
}

}  // namespace

config_place::~config_place() = default;

// Not yet on Windows: saves there check for a change since the load but take no lock.
bool lock_config(config_place&) { return false; }

bool load_config(config_record& config, const load_hooks& hooks, const char* path, load_info* info,
                 std::string* err, config_place* where, bool keep_locked) {
  load_info found;
  const std::wstring wpath = widen(path);
  (void)keep_locked;  // no lock on this host yet
  int write_errno = 0, error = 0;
  HANDLE h = open_existing(wpath, write_errno, &error);
  if (h == INVALID_HANDLE_VALUE && error == ENOENT) {
    hooks.print(creating_message);
    config = config_record{};
    if (create_zero_filled(wpath, &error)) {
      found.created = true;
    } else if (error != EEXIST) {
      // EEXIST: a file that appeared meanwhile is kept and read.
      *err = reason(path, error);
      return false;
    }
    hooks.sleep(2);
    h = open_existing(wpath, write_errno, &error);
  }
  if (h == INVALID_HANDLE_VALUE) {
    *err = reason(path, error);
    return false;
  }
  unsigned char buf[record_size] = {};
  std::uint64_t volume = 0, index = 0;
  const bool known = identity_of(h, volume, index);
  const bool read_ok = read_record(h, buf, path, err);
  CloseHandle(h);
  if (!read_ok) return false;
  config = record_from_bytes(buf);
  found.read_only = write_errno != 0;
  if (info) *info = found;
  if (where) {
    *where = config_place();
    where->path = path;
    where->name = path;
    where->loaded = known;
    where->dev = volume;
    where->ino = index;
    where->write_errno = write_errno;
  }
  return true;
}

bool read_config(config_record& config, const char* path, std::string* err) {
  int write_errno = 0, error = 0;
  HANDLE h = open_existing(widen(path), write_errno, &error);
  if (h == INVALID_HANDLE_VALUE) {
    *err = reason(path, error);
    return false;
  }
  unsigned char buf[record_size] = {};
  const bool read_ok = read_record(h, buf, path, err);
  CloseHandle(h);
  if (read_ok) config = record_from_bytes(buf);
  return read_ok;
}

bool save_config(const config_record& config, const config_place& place, std::string* err) {
  const char* path = place.path.c_str();
  auto fail_with = [&](int e) {
    *err = reason(path, e);
    return false;
  };
  const std::string changed = place.path + " changed since it was loaded";
  unsigned char buf[record_size];
  record_to_bytes(config, buf);
  const std::wstring wpath = widen(place.name);

  const standing old = look_up(wpath);
  if (place.loaded &&
      (!old.there || !old.regular || old.volume != place.dev || old.index != place.ino)) {
    *err = changed;
    return false;
  }
  if (!place.loaded && old.there && !old.regular) return fail_with(old.directory ? EISDIR : EINVAL);
  // A file the user may only read is not replaced behind its back.
  if (place.loaded && place.write_errno != 0) return fail_with(place.write_errno);
  const bool replace = old.there;
  // Every name of a file with several must see the new record.
  if (replace && old.links > 1) return write_in_place(buf, place, err, changed);

  std::wstring temp;
  DWORD failure = 0;
  HANDLE h = create_temp_beside(wpath, temp, &failure);
  if (h == INVALID_HANDLE_VALUE) {
    if (replace && directory_refuses(failure)) return write_in_place(buf, place, err, changed);
    return fail_with(errno_of(failure));
  }
  const bool written = write_all(h, buf, record_size) && FlushFileBuffers(h);
  failure = written ? 0 : GetLastError();
  CloseHandle(h);
  if (!written) {
    DeleteFileW(temp.c_str());
    return fail_with(errno_of(failure));
  }
  // The new file shows as the old one did (hidden, system, archive), also where the move is used.
  constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (replace && (old.attributes & kept) != 0)
    SetFileAttributesW(temp.c_str(), old.attributes & kept);
  // ReplaceFileW gives the new file the old one's security and creation time as well. Where
  // it fails, both files keep their names, and the move below is tried.
  if (replace && ReplaceFileW(wpath.c_str(), temp.c_str(), nullptr,
                              REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS |
                                  REPLACEFILE_IGNORE_ACL_ERRORS,
                              nullptr, nullptr))
    return true;
  // Nothing stood there: a file that appeared meanwhile is not ours to replace.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(temp.c_str(), wpath.c_str(), flags)) {
    failure = GetLastError();
    DeleteFileW(temp.c_str());
    if (!replace && (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS)) {
      *err = changed;
      return false;
    }
    if (replace && directory_refuses(failure)) return write_in_place(buf, place, err, changed);
    return fail_with(errno_of(failure));
  }
  return true;
}

bool save_config(const config_record& config, const char* path, std::string* err) {
  config_place place;
  place.path = path;
  place.name = path;
  const standing now = look_up(widen(path));
  if (now.there && now.regular) {
    place.loaded = true;
    place.dev = now.volume;
    place.ino = now.index;
  }
  return save_config(config, place, err);
}
