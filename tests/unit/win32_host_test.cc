// The Windows host layer: key decoding, which entries a search keeps, and launches whose
// arguments and interpreter lines carry hostile values through CreateProcessW and cmd.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win32/host.h"
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "platform/interpreter_quote.h"
#include "platform/keys.h"
#include "platform/win32/text.h"
#include "support/launch_testing.h"
#include "support/recorded_args.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::narrow;
using platform::win32::widen;

// A key's code is its scan code in the high byte and its code page 437 character in the low byte:
// 'a' on scan code 30 gives 30 * 256 + 97 = 7777. Function, arrow and Delete keys leave the low
// byte zero, whatever character came with them. The result is -1 for a key going up, for Shift by
// itself and for a character the code page lacks.
TEST(win32_keys, virtual_keys_decode_to_the_codes_of_the_pc_keyboard) {
  struct row {
    bool down;
    unsigned short vk, scan;
    wchar_t ch;
    int code;
  };
  const row rows[] = {
      {true, VK_ESCAPE, 1, 0, 1 << 8 | platform::key_esc},  // Wine sends ESC with character 0
      {true, VK_ESCAPE, 1, 27, 1 << 8 | platform::key_esc},
      {true, VK_F1, 59, 0, platform::scan_f1 << 8},
      {true, VK_F10, 68, 0, platform::scan_f10 << 8},
      {true, VK_UP, 72, 0, platform::scan_up << 8},
      {true, VK_NEXT, 81, 0, platform::scan_pgdn << 8},
      {true, VK_DELETE, 83, 0, platform::scan_delete << 8},
      {true, VK_DELETE, 83, L'.', platform::scan_delete << 8},  // by its key, not its character
      {true, 'A', 30, L'a', 30 << 8 | 'a'},
      {true, VK_RETURN, 28, L'\r', 28 << 8 | platform::key_enter},
      {true, 'E', 18, L'\u00e9', 18 << 8 | 0x82},  // e acute is code page 437 byte 0x82
      {true, 'E', 18, L'\u20ac', -1},              // the euro sign has no byte
      {true, VK_SHIFT, 42, 0, -1},
      {false, 'A', 30, L'a', -1},
  };
  for (const row& r : rows)
    EXPECT_EQ(platform::win32::decode_key(r.down, r.vk, r.scan, r.ch, 0), r.code)
        << "vk " << r.vk << " ch " << static_cast<int>(r.ch);
}

// The console's control-key state read as a terminal's modifiers are.
TEST(win32_keys, modifiers_give_no_key_where_a_terminal_gives_none) {
  struct row {
    unsigned short vk, scan;
    wchar_t ch;
    unsigned long state;
    int code;
  };
  // Alt suppresses keys that carry a character, and ESC even when its character is 0, but leaves
  // arrows and function keys as they are. Right Alt with left Ctrl is how AltGr arrives, so that
  // pair must still yield its character. Shift suppresses Tab here but not a letter, and the lock
  // keys change nothing.
  const row rows[] = {
      {VK_TAB, 15, L'\t', SHIFT_PRESSED, -1},  // Shift+Tab
      {VK_TAB, 15, L'\t', 0, 15 << 8 | '\t'},
      {'A', 30, L'a', LEFT_ALT_PRESSED, -1},  // Alt+letter
      {'A', 30, L'a', RIGHT_ALT_PRESSED, -1},
      {VK_ESCAPE, 1, 27, LEFT_ALT_PRESSED, -1},  // Alt+ESC
      {VK_ESCAPE, 1, 0, LEFT_ALT_PRESSED, -1},
      {VK_RETURN, 28, L'\r', LEFT_ALT_PRESSED, -1},
      {'A', 30, L'A', SHIFT_PRESSED | CAPSLOCK_ON, 30 << 8 | 'A'},
      {'Q', 16, L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED, 16 << 8 | '@'},  // AltGr+Q
      {VK_DOWN, 80, 0, LEFT_ALT_PRESSED, platform::scan_down << 8},           // Alt+Down is Down
      {VK_F1, 59, 0, LEFT_ALT_PRESSED, platform::scan_f1 << 8},
      {VK_ESCAPE, 1, 27, NUMLOCK_ON, 1 << 8 | platform::key_esc},
  };
  for (const row& r : rows)
    EXPECT_EQ(platform::win32::decode_key(true, r.vk, r.scan, r.ch, r.state), r.code)
        << "vk " << r.vk << " state " << r.state;
}

TEST(win32_search, keeps_regular_files_matched_by_their_long_name) {
  struct row {
    unsigned long attributes;
    const char* name;
    bool kept;
  };
  // Read-only and archive files stay in; directories, hidden and system files are dropped although
  // their names match. The x.trgx row matters because Windows' own search also compares short 8.3
  // names, so "*.trg" can return that file and the long name has to be matched again.
  const row rows[] = {
      {FILE_ATTRIBUTE_NORMAL, "go.trg", true},
      {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, "GO.TRG", true},
      {FILE_ATTRIBUTE_NORMAL, "x.trgx", false},  // its short name X~1.TRG is never looked at
      {FILE_ATTRIBUTE_DIRECTORY, "dir.trg", false},
      {FILE_ATTRIBUTE_HIDDEN, "hidden.trg", false},
      {FILE_ATTRIBUTE_SYSTEM, "system.trg", false},
      {FILE_ATTRIBUTE_NORMAL, "caf\xc3\xa9.trg", true},
  };
  for (const row& r : rows)
    EXPECT_EQ(platform::win32::search_keeps(r.attributes, r.name, "*.trg"), r.kept) << r.name;
}

// The claims' lock file is no trigger, whatever its attributes and case; other dot-names are.
TEST(win32_search, never_keeps_the_claims_lock_file) {
  EXPECT_FALSE(platform::win32::search_keeps(FILE_ATTRIBUTE_NORMAL, ".kov-claims", "*"));
  EXPECT_FALSE(platform::win32::search_keeps(FILE_ATTRIBUTE_ARCHIVE, ".KOV-Claims", "*"));
  EXPECT_FALSE(platform::win32::search_keeps(FILE_ATTRIBUTE_NORMAL, ".kov-claims", ".kov*"));
  // One character more than the lock file's name is enough to be kept, so the exclusion compares
  // the whole name and not a prefix.
  EXPECT_TRUE(platform::win32::search_keeps(FILE_ATTRIBUTE_NORMAL, ".kov-claims2", "*"));
  EXPECT_TRUE(platform::win32::search_keeps(FILE_ATTRIBUTE_NORMAL, ".go.trg", "*.trg"));
}

TEST(win32_search, letters_match_in_either_case_as_windows_compares_names) {
  struct row {
    const char* pattern;
    const char* name;
    bool kept;
  };
  // Folding works on characters, not bytes: small omega is CF 89 and capital omega CE A9, which
  // differ in both bytes, and ? has to consume both bytes of a capital e acute. The literal with
  // the sharp s is split because its hex escape would otherwise take the following "e" as one more
  // digit.
  const row rows[] = {
      {"caf\xc3\xa9*.trg", "CAF\xc3\x89 1.TRG", true},  // é and É
      {"CAF\xc3\x89*.TRG", "caf\xc3\xa9 2.trg", true},
      {"caf?.trg", "CAF\xc3\x89.TRG", true},    // ? is the whole É
      {"\xcf\x89*", "\xce\xa9mega", true},      // Greek omega
      {"\xd1\x8f*.trg", "\xd0\xaf.TRG", true},  // Cyrillic ya
      {"stra\xc3\x9f"
       "e.trg",
       "STRASSE.TRG", false},                  // no letter becomes two
      {"caf\xc3\xa9.trg", "CAFE.TRG", false},  // an accent is no case
      {"*.trg", "x.trgx", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(platform::win32::search_keeps(FILE_ATTRIBUTE_NORMAL, r.name, r.pattern), r.kept)
        << r.pattern << " ~ " << r.name;
}

// Values no quoting rule may change or act on.
const std::vector<std::string> hostile_values = {
    "plain",         "two words",  "",
    "a&echo pwned",  "%PATH%.trg", "%OS%",
    "!PATH!",        "x^y",        "(a);b,c=d",
    "it's #$@~",     "tab\there",  "back\\slash\\",
    "quote\"inside", "\\\\\"\\",   "caf\xc3\xa9 \xe2\x94\x82",
    "a|b<c>d",       "in box\\",   "two \\\\",
    "a\\%b c",
};

TEST(win32_quoting, command_line_arguments_read_back_exactly) {
  // The program path contains a space, so the first argument needs quoting too.
  std::vector<std::wstring> argv = {L"C:\\Program Files\\p.exe"};
  for (const std::string& v : hostile_values) argv.push_back(widen(v));
  const std::wstring line = platform::win32::command_line(argv);
  int argc = 0;
  // Windows' own parser is the judge here. A value such as `in box\` is the hard case: once in
  // quotes its last backslash must be doubled, or it would escape the closing quote and join the
  // next argument on. The returned array is a single block, released with one LocalFree.
  wchar_t** back = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(back, nullptr);
  // The count must match before the loop, which indexes both arrays with the same `i`; an empty
  // value that vanished from the line would show here.
  ASSERT_EQ(argc, static_cast<int>(argv.size())) << narrow(line);
  for (int i = 0; i < argc; ++i) EXPECT_EQ(back[i], argv[i]) << narrow(line);
  LocalFree(back);
}

// The real programs: record_args started directly and through cmd.exe.
struct win32_launch : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kov_win32_launch_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    record = dir / "args.bin";
    // Child processes inherit this environment, so the helper learns where to write without an
    // extra argument that would disturb the list under test.
    _wputenv_s(L"RECORD_ARGS_FILE", record.wstring().c_str());
  }
  void TearDown() override { fs::remove_all(dir); }

  // The helper's path as Windows names it.
  static std::string helper() {
    // The build supplies a Unix path, and Wine shows the Unix root as drive Z: by default, so
    // /build/x.exe becomes Z:\build\x.exe. The slashes are turned because cmd.exe can take one for
    // the start of a switch.
    std::string path = WIN32_RECORD_ARGS_BINARY;
    for (char& c : path)
      if (c == '/') c = '\\';
    return "Z:" + path;
  }

  fs::path dir, record;
};

TEST_F(win32_launch, direct_launch_passes_each_argument_unchanged) {
  std::vector<std::string> list = {helper()};
  for (const std::string& v : hostile_values)
    if (!v.empty()) list.push_back(v);
  platform::dos_services& dos = platform::host_services();
  EXPECT_EQ(dos.launch(test_support::direct(helper(), list)), test_support::exited(0));
  auto runs = read_recorded_args(record.string());
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), list.size());
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(runs[0][i], list[i]);
}

TEST_F(win32_launch, a_value_through_cmd_exe_adds_no_command_and_expands_nothing) {
  platform::dos_services& dos = platform::host_services();
  for (const std::string& v : hostile_values) {
    if (v.find('"') != std::string::npos) continue;  // no Windows name holds a quote
    fs::remove(record);
    const std::string line = helper() + " " + platform::interpreter_quote(v) + " end";
    EXPECT_TRUE(dos.launch(test_support::through_interpreter(line)).started) << line;
    auto runs = read_recorded_args(record.string());
    ASSERT_EQ(runs.size(), 1u) << line;
    ASSERT_EQ(runs[0].size(), 3u) << line;
    EXPECT_EQ(runs[0][1], v) << line;
    EXPECT_EQ(runs[0][2], "end") << line;
  }
}

TEST_F(win32_launch, a_program_that_is_not_there_is_not_started) {
  platform::dos_services& dos = platform::host_services();
  EXPECT_EQ(dos.launch(test_support::direct("kov-no-such-program", {"kov-no-such-program"})),
            test_support::not_started(ENOENT));
}

// The real search in a directory of files Windows lists but kov must pass over.
TEST_F(win32_launch, search_finds_only_regular_visible_files_by_their_long_name) {
  const fs::path in = dir / "in box";
  // sub.trg is a directory whose name matches the pattern, so only its attribute can keep it out.
  // The space in the folder's name runs through the search path as well.
  fs::create_directories(in / "sub.trg");
  for (const char* name : {"go.trg", "x.trgx", "hidden.trg", "system.trg", "CAF\xc3\x89.TRG"})
    std::ofstream(in / fs::u8path(name)).put('x');
  SetFileAttributesW((in / "hidden.trg").c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW((in / "system.trg").c_str(), FILE_ATTRIBUTE_SYSTEM);
  platform::dos_services& dos = platform::host_services();
  const std::string pattern = narrow(in.wstring()) + "\\*.trg";
  platform::ffblk blk;
  std::vector<std::string> found;
  // findfirst opens the search and findnext continues it from the state in `blk`; both return 0
  // for as long as a file was found.
  for (int r = dos.findfirst(pattern.c_str(), blk, 0); r == 0; r = dos.findnext(blk))
    found.push_back(blk.ff_name);
  // Directory order is not guaranteed, so the names are sorted; by byte value the capital C comes
  // before g.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"CAF\xc3\x89.TRG", "go.trg"}));
  EXPECT_EQ(blk.ff_dir, narrow(in.wstring()));
  // Running out of matches is not an error: ff_error is 0 after the last file, whereas the missing
  // folder below sets ENOENT. The return value alone does not carry this reason.
  EXPECT_EQ(blk.ff_error, 0);

  // Windows' case rule, not ASCII's: the search finds CAFÉ.TRG by "café*".
  ASSERT_EQ(dos.findfirst((narrow(in.wstring()) + "\\caf\xc3\xa9*.trg").c_str(), blk, 0), 0);
  EXPECT_EQ(blk.ff_name, "CAF\xc3\x89.TRG");

  EXPECT_EQ(dos.findfirst((narrow(in.wstring()) + "\\nothere\\*.trg").c_str(), blk, 0), -1);
  EXPECT_EQ(blk.ff_error, ENOENT);
}

}  // namespace

namespace {

// Names a program could take for something other than the file: each refused with its reason;
// the others, non-ASCII ones the code page holds among them, pass.
TEST(win32_names, those_a_program_could_misread_are_refused_with_the_reason) {
  struct row {
    const wchar_t* name;
    unsigned code_page;
    const char* reason;  // a part of the reason, "" for a name that passes
  };
  const row rows[] = {
      {L"plain.trg", 1252, ""},
      {L"caf\u00e9 1.trg", 1252, ""},
      {L"report\u3000-o\u3000C\uff3cWindows\uff3cx.trg", 1252, "ANSI code page 1252"},
      {L"a\uff02 --evil \uff02b.trg", 1252, "ANSI code page 1252"},
      {L"x\u02ba\u030e\uff06\uff5c.trg", 1252, "ANSI code page 1252"},
      {L"\u65e5\u672c.trg", 1252, "ANSI code page 1252"},
      {L"\u65e5\u672c.trg", 932, ""},
      {L"report\u3000-o.trg", 65001, ""},  // UTF-8 holds every character
      {L"c.trg.", 1252, "dot or space at the end"},
      {L"c.trg ", 1252, "dot or space at the end"},
      {L"AUX.trg", 1252, "the device AUX,"},
      {L"nul.trg", 1252, "the device nul,"},
      {L"con", 1252, "the device con,"},
      {L"COM1", 1252, "the device COM1,"},
      {L"auxiliary.trg", 1252, ""},
      {L"console", 1252, ""},
  };
  for (const row& r : rows) {
    const std::string why = platform::win32::name_refusal(L"C:\\inbox", r.name, r.code_page);
    if (*r.reason == '\0')
      EXPECT_EQ(why, "") << narrow(r.name);
    else
      EXPECT_NE(why.find(r.reason), std::string::npos) << narrow(r.name) << ": " << why;
  }
}

// The system's code page, not kov's own (its manifest makes that UTF-8): Wine's is 1252 here.
TEST(win32_names, the_code_page_is_the_systems) {
  EXPECT_NE(platform::win32::system_ansi_code_page(), 0u);
  EXPECT_NE(platform::win32::system_ansi_code_page(), static_cast<unsigned>(CP_UTF8));
}

}  // namespace

namespace {

// Ctrl+C in the form: the console delivers it as a key (processed input off), which types its
// character, code page 437 byte 3, as on a terminal; the rest of the user's mode is kept apart
// from what the form needs.
TEST(win32_form_keys, ctrl_c_is_a_key_of_the_form) {
  const unsigned long user = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                             ENABLE_MOUSE_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
  const unsigned long mode = platform::win32::form_input_mode(user);
  EXPECT_EQ(mode & ENABLE_PROCESSED_INPUT, 0u);
  EXPECT_EQ(mode & (ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT), 0u);
  EXPECT_EQ(mode & ENABLE_QUICK_EDIT_MODE, 0u);
  EXPECT_NE(mode & ENABLE_WINDOW_INPUT, 0u);
  EXPECT_NE(mode & ENABLE_EXTENDED_FLAGS, 0u);
  EXPECT_NE(mode & ENABLE_INSERT_MODE, 0u);
  EXPECT_EQ(platform::win32::decode_key(true, 'C', 46, 3, LEFT_CTRL_PRESSED), 46 << 8 | 3);
}

}  // namespace

namespace {

// A path Windows refuses for its length is "File name too long", as POSIX says it; one that is
// merely not there stays "No such file or directory".
TEST(win32_paths, a_path_too_long_for_windows_is_said_so) {
  const std::string part255(255, 'n'), part256(256, 'n');
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_PATH_NOT_FOUND, "C:\\none\\kov.cfg"), ENOENT);
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_FILE_NOT_FOUND, "C:\\" + part255), ENOENT);
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_PATH_NOT_FOUND, "C:\\" + part256 + "\\kov.cfg"),
            ENAMETOOLONG);
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_INVALID_NAME, part256), ENAMETOOLONG);
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_FILENAME_EXCED_RANGE, "x"), ENAMETOOLONG);
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_ACCESS_DENIED, "C:\\" + part256), EACCES);
  // Past MAX_PATH in parts that are each short enough: too long where the system allows no
  // longer paths.
  std::string deep = "C:";
  for (int i = 0; i < 3; ++i) deep += "\\" + std::string(100, 'd');
  deep += "\\kov.cfg";
  EXPECT_EQ(platform::win32::errno_for_path(ERROR_PATH_NOT_FOUND, deep),
            platform::win32::long_paths_enabled() ? ENOENT : ENAMETOOLONG);
}

}  // namespace
