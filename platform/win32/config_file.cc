// kov.cfg's file calls on Windows, by the file's UTF-16 name (Windows has no calls relative to
// an open directory, so the place's name is the whole path and no directory is kept open).
#include "platform/config_file.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <filesystem>

#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace platform {

namespace {

using win32::widen;

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(const host_handle& h) { return reinterpret_cast<HANDLE>(h.get()); }
host_handle holding(HANDLE h) { return host_handle(reinterpret_cast<std::intptr_t>(h)); }

// A Windows error as errno, with the two the save policy reads as "the directory refuses the
// rename" (a file held open without sharing, another volume) said as POSIX says them.
int errno_for(DWORD error) {
  if (error == ERROR_LOCK_VIOLATION) return EBUSY;
  if (error == ERROR_NOT_SAME_DEVICE) return EXDEV;
  const int e = win32::errno_of(error);
  return e != 0 ? e : EIO;
}
int last_errno() { return errno_for(GetLastError()); }

// Which file a handle is open on: its volume and its index there, and when it was last
// written (not its status change time, which also moves when its attributes are set or a name
// is added: those leave the record as it was loaded); its names in `links`.
bool identity_of(HANDLE h, file_identity& id, unsigned* links = nullptr) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return false;
  id.volume = info.dwVolumeSerialNumber;
  id.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  id.changed = basic.LastWriteTime.QuadPart;
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

// Only a regular file on a disk is kov.cfg.
int disk_file_or_why(HANDLE h, host_handle& file) {
  host_handle opened = holding(h);
  if (GetFileType(h) != FILE_TYPE_DISK) return EINVAL;
  file = std::move(opened);
  return 0;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool write_all(HANDLE h, std::span<const unsigned char> bytes) {
  DWORD done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      return false;
    done += n;
  }
  return true;
}

// What a replacement keeps of the old file's attributes.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

void close_host_handle(std::intptr_t value) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(value));
}

// A mutex is let go of by its owner, not by closing it.
void release_save_lock(const host_handle& lock) noexcept { ReleaseMutex(handle_of(lock)); }

int locate_file(const char* path, file_place& out, std::string& write_refusal,
                std::string& read_refusal) {
  out.name = path;
  write_refusal.clear();
  read_refusal.clear();
  return 0;
}

// Windows weighs who may change a file by its access list, which kov does not read: no file is
// refused here.
int trust_for_running(const file_place&, const host_handle&, std::string& refusal) {
  refusal.clear();
  return 0;
}

int open_existing(const file_place& at, host_handle& file, int& write_error) {
  write_error = 0;
  const std::wstring path = widen(at.name);
  if (is_directory(path)) return EISDIR;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const int rw_error = last_errno();
    if (rw_error == ENOENT) return ENOENT;
    h = CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return rw_error;
    write_error = rw_error;
  }
  return disk_file_or_why(h, file);
}

int open_to_read(const char* path, host_handle& file) {
  const std::wstring wpath = widen(path);
  if (is_directory(wpath)) return EISDIR;
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  return disk_file_or_why(h, file);
}

int read_start(const host_handle& file, std::span<unsigned char> buf, std::size_t& got) {
  got = 0;
  while (got < buf.size()) {
    DWORD n = 0;
    if (!ReadFile(handle_of(file), buf.data() + got, static_cast<DWORD>(buf.size() - got), &n,
                  nullptr))
      return last_errno();
    if (n == 0) break;
    got += n;
  }
  return 0;
}

int identify(const host_handle& file, file_identity& id) {
  return identity_of(handle_of(file), id) ? 0 : last_errno();
}

standing_file look_up(const file_place& at) {
  standing_file s;
  const std::wstring path = widen(at.name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return s;
  s.there = true;
  s.kept = attributes;
  s.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.regular = !s.directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  // The name itself: a link in its place is opened as the link.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    s.regular = false;
    return s;
  }
  if (!identity_of(h, s.identity, &s.links)) s.regular = false;
  CloseHandle(h);
  return s;
}

int write_temporary(const file_place&, const std::string& temp,
                    std::span<const unsigned char> bytes, const standing_file* like) {
  const std::wstring wtemp = widen(temp);
  HANDLE h = CreateFileW(wtemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  const bool ok = write_all(h, bytes) && FlushFileBuffers(h);
  const int e = ok ? 0 : last_errno();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(wtemp.c_str());
    return e;
  }
  // The new file shows as the old one did (hidden, system, archive), also where it is moved
  // rather than replaced.
  if (like && (like->kept & kept_attributes) != 0)
    SetFileAttributesW(wtemp.c_str(), like->kept & kept_attributes);
  return 0;
}

int link_into_place(const file_place& at, const std::string& temp) {
  const std::wstring wtemp = widen(temp);
  if (MoveFileExW(wtemp.c_str(), widen(at.name).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  const int e = last_errno();
  DeleteFileW(wtemp.c_str());
  return e;
}

int replace_by_rename(const file_place& at, const std::string& temp) {
  const std::wstring wtemp = widen(temp), path = widen(at.name);
  // ReplaceFileW gives the new file the old one's security and creation time as well. Where
  // it fails, both files keep their names, and a move over the old one is tried.
  if (ReplaceFileW(path.c_str(), wtemp.c_str(), nullptr,
                   REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS |
                       REPLACEFILE_IGNORE_ACL_ERRORS,
                   nullptr, nullptr))
    return 0;
  if (MoveFileExW(wtemp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING))
    return 0;
  const int e = last_errno();
  DeleteFileW(wtemp.c_str());
  return e;
}

int open_for_writing(const file_place& at, host_handle& file) {
  HANDLE h = CreateFileW(widen(at.name).c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_errno();
  file = holding(h);
  return 0;
}

int write_whole(host_handle& file, std::span<const unsigned char> bytes) {
  HANDLE h = handle_of(file);
  const bool ok = write_all(h, bytes) && SetEndOfFile(h) && FlushFileBuffers(h);
  const int e = ok ? 0 : last_errno();
  file.reset();
  return e;
}

// Byte-range locks are for files, not directories, so the lock on a directory's saves is a
// mutex named after the directory's volume and index: every program saving into it, under any
// of its names, waits for the same one. A holder that ended without letting go leaves it to
// the next (the save checks for a change since the load all the same).
const char* const save_lock_name = "a named mutex of the directory";

int lock_directory(const file_place& at, save_lock& lock, int wait_ms) {
  std::filesystem::path dir = std::filesystem::path(widen(at.name)).parent_path();
  if (dir.empty()) dir = L".";
  HANDLE d = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (d == INVALID_HANDLE_VALUE) return last_errno();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(d, &info);
  const int e = known ? 0 : last_errno();
  CloseHandle(d);
  if (!known) return e;
  wchar_t name[80];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\kov.cfg-saves-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  HANDLE m = CreateMutexW(nullptr, FALSE, name);
  if (m == nullptr) return last_errno();
  host_handle mutex = holding(m);
  // Bounded, like the wait on POSIX: a holder that keeps it must not freeze the saver.
  const DWORD waited = WaitForSingleObject(m, static_cast<DWORD>(wait_ms));
  if (waited == WAIT_TIMEOUT) return ETIMEDOUT;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return last_errno();
  lock.handle = std::move(mutex);
  return 0;
}

}  // namespace platform
