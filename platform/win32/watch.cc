#include "platform/win32/watch.h"

#include <cwchar>
#include <string>
#include <utility>

#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

// Every change to the folder's entries and to their attributes (which decide whether the search
// keeps an entry). Writes to a file's data cannot change what a pass finds, so they are not asked
// for.
constexpr DWORD watched_changes =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES;
// 64 KiB: the most a notice buffer may hold for a folder reached over the network, and room for
// about a thousand names between two drains on a local one; more come as "notices lost".
constexpr std::size_t buffer_bytes = 65536;

folder_id id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

// What `path` names now, opened for its attributes alone (sharing everything, so no one is kept
// from renaming or removing it).
bool identify(const std::wstring& path, folder_id* id) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0 &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  if (ok) *id = id_of(info);
  return ok;
}

// Whether the volume holding `path` reports every change to it: a local disk does; a network
// drive does not report changes made by other machines reliably, and a volume of unknown type is
// not trusted.
bool volume_reports_changes(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  full.resize(GetFullPathNameW(path.c_str(), n, full.data(), nullptr));
  std::wstring root(full.size() + 2, L'\0');
  if (!GetVolumePathNameW(full.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
  switch (GetDriveTypeW(root.c_str())) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_RAMDISK:
      return true;
    default:  // DRIVE_REMOTE, DRIVE_CDROM, DRIVE_UNKNOWN, DRIVE_NO_ROOT_DIR
      return false;
  }
}

}  // namespace

change change_of(unsigned long action, std::wstring_view name, std::string_view pattern) {
  // A short name (BASE~N.EXT) may stand for any long name: taken as matching.
  const bool matching =
      name.find(L'~') != std::wstring_view::npos || search_keeps(0, narrow(name), pattern);
  if (!matching) return change::none;
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
    case FILE_ACTION_MODIFIED:  // its attributes: a hidden file may have become plain
      return change::arrival;
    default:  // removed, renamed from, or an action of a later Windows
      return change::touch;
  }
}

bool watch_allowed_by_environment() {
  const wchar_t* v = _wgetenv(L"KOV_WATCH");
  return v == nullptr || std::wcscmp(v, L"off") != 0;
}

folder_watch::folder_watch(bool allowed) : allowed_(allowed) {
  overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped_.hEvent == nullptr) allowed_ = false;
}

folder_watch::~folder_watch() {
  drop();
  if (overlapped_.hEvent != nullptr) CloseHandle(overlapped_.hEvent);
}

void folder_watch::drop() {
  if (folder_ != INVALID_HANDLE_VALUE) {
    if (armed_) {
      // The buffer stays in use until Windows has given the request up.
      CancelIoEx(folder_, &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(folder_, &overlapped_, &n, TRUE);
    }
    CloseHandle(folder_);
  }
  folder_ = INVALID_HANDLE_VALUE;
  armed_ = false;
}

bool folder_watch::arm() {
  ResetEvent(overlapped_.hEvent);
  armed_ = ReadDirectoryChangesW(folder_, buffer_.data(), buffer_bytes, FALSE, watched_changes,
                                 nullptr, &overlapped_, nullptr) != 0;
  return armed_;
}

// Watches the folder `dir` names, which `id` says it is, or learns that it cannot.
void folder_watch::watch(const std::string& dir, const folder_id& id) {
  drop();
  if (dir == unwatchable_dir_ && id == unwatchable_id_) return;
  const std::wstring wide = widen(dir);
  if (!volume_reports_changes(wide)) {
    // Asked once while the path stays the same: on a network drive each look costs round trips.
    remote_dir_ = dir;
    return;
  }
  folder_ = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  // The very folder looked at, not another put in its place since.
  const bool same = folder_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(folder_, &info) &&
                    id_of(info) == id;
  if (same) {
    if (buffer_.empty()) buffer_.resize(buffer_bytes / sizeof(DWORD));
    dir_ = dir;
    id_ = id;
    if (arm()) return;
  }
  drop();
  if (same) {
    unwatchable_dir_ = dir;
    unwatchable_id_ = id;
  }
}

bool folder_watch::unchanged(const std::string& dir, const std::string& pattern) {
  if (!allowed_ || dir == remote_dir_) {
    state_.pass_begins();
    ++full_reads_;
    return false;
  }
  drain();
  folder_id id;
  const bool exists = identify(widen(dir), &id);
  const bool same_folder = armed_ && exists && dir == dir_ && id == id_;
  if (same_folder && state_.answer_stands() && pattern == pattern_) {
    ++answered_unread_;  // nothing came that could alter it: the answer stands as it was
    return true;
  }
  state_.pass_begins();
  if (!same_folder) {
    drop();
    if (exists) watch(dir, id);
  }
  // What came in before the read begins is seen by it.
  pattern_ = pattern;
  ++full_reads_;
  return false;
}

void folder_watch::pass_ended(bool whole) {
  drain();
  pass_end end;
  end.watched = armed_;
  end.whole = whole;
  state_.pass_ended(end);
}

void folder_watch::drain() {
  while (armed_) {
    DWORD got = 0;
    if (!GetOverlappedResult(folder_, &overlapped_, &got, FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_INCOMPLETE) return;
      armed_ = false;
      // More notices than the buffer holds: they are lost, the watch goes on. Any other end
      // (the folder removed, the volume gone) gives the watch up; the next pass looks again.
      if (error == ERROR_NOTIFY_ENUM_DIR && arm()) {
        state_.heard(watch_change::lost);
        continue;
      }
      state_.heard(watch_change::replaced);
      drop();
      return;
    }
    armed_ = false;
    if (got == 0) state_.heard(watch_change::lost);  // the notices did not fit
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
    for (DWORD at = 0; got > 0 && at + sizeof(FILE_NOTIFY_INFORMATION) <= got;) {
      const auto* notice = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + at);
      const std::wstring_view name(notice->FileName, notice->FileNameLength / sizeof(wchar_t));
      switch (change_of(notice->Action, name, pattern_)) {
        case change::arrival:
          state_.heard(watch_change::arrival);
          break;
        case change::touch:
          state_.heard(watch_change::departure);
          break;
        case change::none:
          state_.heard(watch_change::other);
          break;
      }
      if (notice->NextEntryOffset == 0) break;
      at += notice->NextEntryOffset;
    }
    if (!arm()) {
      state_.heard(watch_change::replaced);
      drop();
    }
  }
}

bool folder_watch::take_arrival() {
  drain();
  return state_.ends({pause_plan::kind::timed, 1, true});
}

bool folder_watch::names_watched_folder() const {
  folder_id id;
  return armed_ && identify(widen(dir_), &id) && id == id_;
}

}  // namespace platform::win32
