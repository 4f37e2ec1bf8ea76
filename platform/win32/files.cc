// A file's stamp on the Windows console: size, times and identity from its handle, opened for
// its attributes only.
#include <windows.h>

#include <string>

#include "platform/win32/services.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

long long nanoseconds_since_epoch(const FILETIME& ft) {
  const long long ticks =
      static_cast<long long>(static_cast<unsigned long long>(ft.dwHighDateTime) << 32 |
                             ft.dwLowDateTime) -
      116444736000000000LL;  // 100 ns steps from 1601-01-01 to 1970-01-01
  return ticks * 100;
}

}  // namespace

file_stamp win32_dos::stat_file(const std::string& path) {
  file_stamp stamp;
  const std::wstring wide = widen(path);
  // Opened for its attributes only, sharing everything: a writer, a rename or a delete by the
  // commands is never in the way.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
    stamp.exists = true;
    stamp.size = static_cast<long long>(static_cast<unsigned long long>(info.nFileSizeHigh) << 32 |
                                        info.nFileSizeLow);
    stamp.mtime_ns = nanoseconds_since_epoch(info.ftLastWriteTime);
    stamp.device = info.dwVolumeSerialNumber;
    stamp.inode = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    // The change time, where the file system keeps one (NTFS does).
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        basic.ChangeTime.QuadPart != 0) {
      FILETIME changed;
      changed.dwLowDateTime = basic.ChangeTime.LowPart;
      changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.HighPart);
      stamp.ctime_ns = nanoseconds_since_epoch(changed);
    }
    CloseHandle(h);
    return stamp;
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // A file that cannot be opened at all is still there: size and time as the directory has them.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return stamp;
  stamp.exists = true;
  stamp.size = static_cast<long long>(static_cast<unsigned long long>(data.nFileSizeHigh) << 32 |
                                      data.nFileSizeLow);
  stamp.mtime_ns = nanoseconds_since_epoch(data.ftLastWriteTime);
  return stamp;
}

}  // namespace platform::win32
