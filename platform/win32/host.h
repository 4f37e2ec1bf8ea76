// The pieces of the Windows host layer that hold rules rather than calls: key decoding, which
// files a search keeps, and how a command line is quoted. Kept apart so the tests check them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// A Windows error (GetLastError) as the errno value the programs report.
int errno_of(unsigned long error);

// The errno value for a Windows error met on `path`: as errno_of, except that a path Windows
// cannot take for its length (a part of more than 255 characters, or the whole past MAX_PATH
// where the system does not allow longer paths), which it says is not found, is "File name too
// long", as POSIX says it.
int errno_for_path(unsigned long error, std::string_view path);

// Whether this process may use paths past MAX_PATH (Windows 10 with long paths enabled, and
// the manifest that asks for them).
bool long_paths_enabled();

// The key code a console key event stands for (scan code * 256 + character code, an extended
// key as its scan code * 256), or -1 for an event the programs do not read (a key released,
// Shift alone, a character code page 437 lacks). Extended keys go by the virtual-key code, and
// so does ESC, which Wine delivers with character 0. `control_state` is the event's
// dwControlKeyState: as on a terminal, Shift+Tab, Alt with a character key (AltGr, which is
// Ctrl and Alt, still types its character) and Alt+ESC are no keys of the programs; Alt with an
// extended key is that key.
int decode_key(bool key_down, unsigned short virtual_key, unsigned short scan, wchar_t ch,
               unsigned long control_state);

// The console input mode the form runs in, from the one the user had: keys one at a time, no
// echo, no mouse or selection; Ctrl+C is a key of the form (it types its character, as on a
// terminal), Ctrl+Break and closing the console stay console events, and a change of the
// window's size is reported.
unsigned long form_input_mode(unsigned long mode);

// UTF-8 text upper-cased character by character as NTFS compares names (the invariant locale's
// simple upper case, one UTF-16 unit for one): "café" and "CAFÉ" come out the same.
std::string file_system_upper(std::string_view utf8);

// Whether a search keeps a directory entry: regular files only (no directory, hidden or system
// file, nor the claims' lock file), matched by their long name, never by the 8.3 short name
// Windows also keeps; letters match in either case by Windows' rule (file_system_upper), not
// ASCII alone.
bool search_keeps(unsigned long attributes, std::string_view long_name, std::string_view pattern);

// The ANSI code page of the system: the one a program without a manifest of its own (most
// command-line tools) reads its command line in. kov's own manifest makes its code page UTF-8,
// so GetACP cannot tell it.
unsigned system_ansi_code_page();

// Why a program handed the found file `name`, in the folder `dir`, could take it for something
// other than that one file, "" when nothing would: Windows drops a dot or space at the end of a
// name, takes device names (AUX, CON, NUL, COM1 ...) for the device, and a name that does not
// come back unchanged from the ANSI code page `code_page` (best-fit: U+3000 becomes a space,
// U+FF02 a quote) reaches a program that reads its command line in that code page as other
// words. Such a file is passed over with this reason.
std::string name_refusal(std::wstring_view dir, std::wstring_view name, unsigned code_page);

// One argument as CommandLineToArgvW and the C runtime read it back exactly.
std::wstring quote_argument(std::wstring_view arg);
// The whole command line: the program name first (read back by its own rule: no backslash
// escapes, so it is quoted whole when it needs quoting), then each argument.
std::wstring command_line(const std::vector<std::wstring>& argv);

// A value put into a cmd.exe line (run with /v:off, so ! is plain) as one word that cmd.exe
// neither splits nor acts on. A value of letters, digits and _ . \ / : - + @ # $ ~ stays as it
// is; any other is put in double quotes, where & | < > ^ ( ) ; , = and spaces are plain, and each
// % stands between two quotes outside them, so the name of any variable it could open starts
// with a quote: no such variable exists, and nothing is expanded.
std::string cmd_quote(std::string_view value);

}  // namespace platform::win32
