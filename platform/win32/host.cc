#include "platform/win32/host.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/charset.h"
#include "platform/claim_policy.h"
#include "platform/interpreter_quote.h"
#include "platform/keys.h"
#include "platform/name_match.h"
#include "platform/win32/text.h"

namespace platform::win32 {

// A Windows error as the errno value the runner reports.
int errno_of(unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:             // Windows: the reader closed the pipe
    case ERROR_PIPE_NOT_CONNECTED:  // Wine: the same
      return EPIPE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

bool long_paths_enabled() {
  using query = BOOLEAN(WINAPI*)();
  static const auto enabled = reinterpret_cast<query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled")));
  return enabled != nullptr && enabled() != 0;
}

int errno_for_path(unsigned long error, std::string_view path) {
  const int e = errno_of(error);
  if (e != ENOENT && error != ERROR_INVALID_NAME) return e;
  const std::wstring wide = widen(path);
  std::size_t part = 0;
  for (wchar_t c : wide) {
    part = c == L'\\' || c == L'/' ? 0 : part + 1;
    if (part > 255) return ENAMETOOLONG;
  }
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n >= MAX_PATH && !long_paths_enabled()) return ENAMETOOLONG;
  return e;
}

int decode_key(bool key_down, unsigned short virtual_key, unsigned short scan, wchar_t ch,
               unsigned long control_state) {
  if (!key_down) return -1;
  struct extended {
    unsigned short vk;
    int scan;
  };
  static constexpr extended extended_keys[] = {
      {VK_F1, scan_f1},         {VK_F2, scan_f2},       {VK_F3, scan_f3},
      {VK_F4, scan_f4},         {VK_F5, scan_f5},       {VK_F6, scan_f6},
      {VK_F7, scan_f7},         {VK_F8, scan_f8},       {VK_F9, scan_f9},
      {VK_F10, scan_f10},       {VK_F11, scan_f11},     {VK_F12, scan_f12},
      {VK_HOME, scan_home},     {VK_UP, scan_up},       {VK_PRIOR, scan_pgup},
      {VK_LEFT, scan_left},     {VK_RIGHT, scan_right}, {VK_END, scan_end},
      {VK_DOWN, scan_down},     {VK_NEXT, scan_pgdn},   {VK_INSERT, scan_insert},
      {VK_DELETE, scan_delete},
  };
  for (const extended& e : extended_keys)
    if (e.vk == virtual_key) return e.scan << 8;
  const bool alt = (control_state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const bool ctrl = (control_state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  if (alt && !ctrl) return -1;  // Alt+ESC, Alt+letter: not typed
  if (virtual_key == VK_TAB && (control_state & SHIFT_PRESSED) != 0) return -1;
  if (virtual_key == VK_ESCAPE) return (scan & 0xff) << 8 | key_esc;
  if (ch == 0) return -1;  // Shift, Ctrl, Alt alone
  const int code = unicode_to_cp437(ch);
  if (code <= 0) return -1;
  return (scan & 0xff) << 8 | code;
}

unsigned long form_input_mode(unsigned long mode) {
  mode |= ENABLE_WINDOW_INPUT | ENABLE_EXTENDED_FLAGS;
  mode &= ~static_cast<unsigned long>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                      ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT |
                                      ENABLE_QUICK_EDIT_MODE | ENABLE_VIRTUAL_TERMINAL_INPUT);
  return mode;
}

std::string file_system_upper(std::string_view utf8) {
  std::wstring text = widen(utf8);
  if (text.empty()) return std::string(utf8);
  // One UTF-16 unit for one, as the file system's table maps them: the invariant locale, no
  // linguistic casing.
  std::wstring upper(text.size(), L'\0');
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(),
                              static_cast<int>(text.size()), upper.data(),
                              static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (n != static_cast<int>(text.size())) {
    for (wchar_t& c : text)
      if ((c < 0xd800 || c > 0xdfff) && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &c, 1,
                                                      &upper[0], 1, nullptr, nullptr, 0) == 1)
        c = upper[0];
    return narrow(text);
  }
  return narrow(upper);
}

bool search_keeps(unsigned long attributes, std::string_view long_name, std::string_view pattern) {
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_DEVICE))
    return false;
  // Both upper-cased first: the pattern matches what Windows' own lookup of the name would.
  const std::string name = file_system_upper(long_name);
  // The claims' lock file, also where whoever made it did not hide it (a Linux runner over SMB).
  if (name == file_system_upper(claim_file_name)) return false;
  return name_matches(file_system_upper(pattern), name, true);
}

unsigned system_ansi_code_page() {
  // Where Windows keeps it: also when "use Unicode UTF-8" has made it 65001 for every program.
  wchar_t value[16];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", L"ACP",
                   RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
    const unsigned long cp = std::wcstoul(value, nullptr, 10);
    if (cp != 0) return static_cast<unsigned>(cp);
  }
  DWORD cp = 0;
  if (GetLocaleInfoEx(LOCALE_NAME_SYSTEM_DEFAULT,
                      LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                      reinterpret_cast<wchar_t*>(&cp), sizeof cp / sizeof(wchar_t)) != 0 &&
      cp != 0)
    return cp;
  return GetACP();
}

namespace {

// Whether `text` comes back the same from code page `code_page`, with no best-fit stand-ins.
bool survives_code_page(std::wstring_view text, unsigned code_page) {
  if (text.empty()) return true;
  const bool utf8 = code_page == CP_UTF8;
  // UTF-8 holds every character; only a lone surrogate is lost.
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(code_page, flags, text.data(), size, nullptr, 0, nullptr,
                                    utf8 ? nullptr : &defaulted);
  if (n <= 0 || defaulted) return false;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), size, bytes.data(), n, nullptr,
                      utf8 ? nullptr : &defaulted);
  if (defaulted) return false;
  const int m = MultiByteToWideChar(code_page, 0, bytes.data(), n, nullptr, 0);
  if (m <= 0) return false;
  std::wstring back(static_cast<std::size_t>(m), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), n, back.data(), m);
  return back == text;
}

// Windows' own rule for device names in a path (CON, AUX, NUL, COM1 ... with or without an
// extension, as the running version has it): the device's name, "" for none.
std::wstring device_name(const std::wstring& path) {
  using is_device = ULONG(WINAPI*)(PCWSTR);
  static const auto rule = reinterpret_cast<is_device>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlIsDosDeviceName_U")));
  if (rule == nullptr) return {};
  // Its offset in bytes in the high word, its length in bytes in the low one.
  const ULONG found = rule(path.c_str());
  const std::size_t at = (found >> 16) / sizeof(wchar_t), n = (found & 0xffff) / sizeof(wchar_t);
  if (n == 0 || at + n > path.size()) return {};
  return path.substr(at, n);
}

}  // namespace

std::string name_refusal(std::wstring_view dir, std::wstring_view name, unsigned code_page) {
  if (!name.empty() && (name.back() == L'.' || name.back() == L' '))
    return "Windows drops the dot or space at the end of its name, so a program given it "
           "would open another file";
  std::wstring path(dir);
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += name;
  if (const std::wstring device = device_name(path); !device.empty())
    return "Windows takes its name for the device " + narrow(device) +
           ", so a program given it would open the device";
  if (!survives_code_page(name, code_page))
    return "its name does not come back unchanged from the ANSI code page " +
           std::to_string(code_page) +
           ", so a program reading its command line in that code page could take it for other "
           "words";
  return {};
}

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are plain unless a quote follows: then each is doubled and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled, so that quote still closes.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += L' ';
      line += quote_argument(argv[i]);
    } else if (argv[0].empty() || argv[0].find_first_of(L" \t") != std::wstring::npos) {
      line += L'"' + argv[0] + L'"';
    } else {
      line += argv[0];
    }
  }
  return line;
}

std::string cmd_quote(std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value)
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c >= 0x80 || (c != 0 && std::strchr("_.\\/:-+@#$~", c) != nullptr));
  if (plain) return std::string(value);
  std::string out = "\"";
  // The program reads its arguments back by the C runtime's rule, where backslashes just
  // before a quote escape it: those before each quote that closes are doubled, so it closes.
  std::size_t backslashes = 0;
  auto close_quote = [&] { out.append(backslashes, '\\'); };
  for (char c : value) {
    if (c == '%') {
      close_quote();
      out += "\"%\"";
    } else if (c == '"') {
      close_quote();
      out += "\"^\"\"";  // a literal quote outside the quotes, so the quoting stays in step
    } else {
      out += c;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  close_quote();
  out += '"';
  return out;
}

}  // namespace platform::win32

namespace platform {

std::string interpreter_quote(const std::string& value) { return win32::cmd_quote(value); }

}  // namespace platform
