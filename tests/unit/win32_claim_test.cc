// The claim on a found file on Windows, in a real folder: other handles of the folder's lock file
// stand in for the other runners.
#include <gtest/gtest.h>

#include "platform/win32/claim.h"
// clang-format off
#include <windows.h>
#include <aclapi.h>  // needs windows.h before it
#include <sddl.h>
// clang-format on

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/claim_policy.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::file_claim;
using platform::win32::narrow;
using platform::win32::widen;

struct win32_claim : ::testing::Test {
  void SetUp() override {
    static int count = 0;
    dir = fs::temp_directory_path() / ("kov_win32_claim_" + std::to_string(GetCurrentProcessId()) +
                                       "_" + std::to_string(++count));
    fs::remove_all(dir);
    fs::create_directories(dir);
    put("a.trg", "job a\n");
    put("b.trg", "job b\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::wstring folder() const { return dir.wstring(); }
  std::wstring lock_path() const { return (dir / platform::claim_file_name).wstring(); }
  long long byte_of(const std::string& name) const {
    const file_claim::candidate c = file_claim::look((dir / name).wstring());
    return c.gone ? -1 : platform::claim_byte(c.id.file_number());
  }
  fs::path dir;
};

// Another runner's hold on the byte that stands for an entry: a lock through a handle of the
// lock file of its own.
class other_holder {
 public:
  other_holder(const std::wstring& lock_path, long long offset) : byte_(offset) {
    // Where it is missing, made as a runner makes it (with the list a runner gives it).
    if (GetFileAttributesW(lock_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      file_claim maker;
      maker.settle({}, fs::path(lock_path).parent_path().wstring(), L"no such file");
    }
    handle_ = CreateFileW(lock_path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED where = at();
    locked_ =
        handle_ != INVALID_HANDLE_VALUE && offset >= 0 &&
        LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where);
  }
  ~other_holder() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED where = at();
      UnlockFileEx(handle_, 0, 1, 0, &where);
    }
    CloseHandle(handle_);
  }
  other_holder(const other_holder&) = delete;
  other_holder& operator=(const other_holder&) = delete;
  bool locked() const { return locked_; }

 private:
  OVERLAPPED at() const {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(byte_ & 0xffffffff);
    where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(byte_) >> 32);
    return where;
  }
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  long long byte_;
  bool locked_ = false;
};

TEST_F(win32_claim, a_second_claim_on_the_same_entry_fails_until_the_first_lets_go) {
  file_claim first, second, third;
  ASSERT_TRUE(first.take(folder(), L"a.trg"));
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.trouble(), "");
  EXPECT_FALSE(second.take(folder(), L"a.trg"));
  EXPECT_FALSE(second.held());
  // Another entry has a byte of its own.
  EXPECT_TRUE(second.take(folder(), L"b.trg"));
  EXPECT_TRUE(second.held());
  // Taking another file lets go of the one held before.
  EXPECT_FALSE(first.take(folder(), L"b.trg"));
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(third.take(folder(), L"a.trg"));
  third.release();
  EXPECT_FALSE(third.held());
  EXPECT_TRUE(first.take(folder(), L"a.trg"));

  // The lock file: hidden, of the record table's size, of one name; the triggers as they were.
  const DWORD attributes = GetFileAttributesW(lock_path().c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(fs::file_size(dir / platform::claim_file_name),
            static_cast<std::uintmax_t>(platform::claim_table_bytes));
  EXPECT_EQ(fs::file_size(dir / "a.trg"), 6u);
}

// The other runners agree on the byte: the lock file's byte for the entry's file ID.
TEST_F(win32_claim, the_byte_is_the_one_other_runners_lock) {
  {
    const other_holder other(lock_path(), byte_of("a.trg"));
    ASSERT_TRUE(other.locked());
    file_claim claim;
    EXPECT_FALSE(claim.take(folder(), L"a.trg"));
    EXPECT_TRUE(claim.take(folder(), L"b.trg"));
  }
  file_claim claim;
  EXPECT_TRUE(claim.take(folder(), L"a.trg"));
  EXPECT_TRUE(claim.held());
  const other_holder other(lock_path(), byte_of("a.trg"));
  EXPECT_FALSE(other.locked());
}

// The trigger is never opened for its data and nobody's access to it is refused: a writer that
// shares nothing does not keep it from being claimed, and while it is claimed a command may open
// it sharing nothing, write it, rename it and delete it.
TEST_F(win32_claim, the_trigger_stays_free_for_everyone_else) {
  const std::wstring a = (dir / "a.trg").wstring();
  HANDLE writer = CreateFileW(a.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  file_claim claim;
  EXPECT_TRUE(claim.take(folder(), L"a.trg"));
  EXPECT_TRUE(claim.held());
  CloseHandle(writer);

  ASSERT_TRUE(claim.take(folder(), L"a.trg"));
  HANDLE command = CreateFileW(a.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(command, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(command, "done\n", 5, &written, nullptr));
  CloseHandle(command);
  const std::wstring moved = (dir / "a.done").wstring();
  EXPECT_TRUE(MoveFileW(a.c_str(), moved.c_str())) << GetLastError();
  EXPECT_TRUE(DeleteFileW(moved.c_str())) << GetLastError();
  EXPECT_TRUE(claim.held());
}

// The name given to another entry between the look and the lock (the one looked at moved on by
// the runner that held it): no claim, and the byte is not left locked.
TEST_F(win32_claim, a_name_given_to_another_entry_meanwhile_is_not_claimed) {
  const file_claim::candidate looked = file_claim::look((dir / "a.trg").wstring());
  ASSERT_FALSE(looked.gone);
  ASSERT_TRUE(MoveFileW((dir / "a.trg").wstring().c_str(), (dir / "a.done").wstring().c_str()));
  put("a.trg", "another job\n");
  ASSERT_NE(file_claim::look((dir / "a.trg").wstring()).id, looked.id);
  file_claim claim;
  EXPECT_FALSE(claim.settle(looked, folder(), L"a.trg"));
  EXPECT_FALSE(claim.held());
  const other_holder other(lock_path(), platform::claim_byte(looked.id.file_number()));
  EXPECT_TRUE(other.locked());
}

TEST_F(win32_claim, nothing_to_claim_under_a_missing_name_or_a_folder) {
  fs::create_directory(dir / "sub.trg");
  file_claim claim;
  EXPECT_FALSE(claim.take(folder(), L"none.trg"));
  EXPECT_FALSE(claim.take(folder(), L"sub.trg"));
  EXPECT_FALSE(claim.held());
  EXPECT_EQ(claim.trouble(), "");
}

// A symbolic link in the folder is claimed as itself: its file ID, not its target's.
TEST_F(win32_claim, a_link_claims_the_entry_not_its_target) {
  const std::wstring link = (dir / "link.trg").wstring();
  const BOOL made =
      CreateSymbolicLinkW(link.c_str(), L"a.trg", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic links can be made here (Wine 8 makes none, and follows Unix "
                    "links even when asked for the reparse point)";
  EXPECT_NE(file_claim::look(link).id, file_claim::look((dir / "a.trg").wstring()).id);
  file_claim on_link, on_target, again;
  EXPECT_TRUE(on_link.take(folder(), L"link.trg"));
  EXPECT_TRUE(on_link.held());
  EXPECT_TRUE(on_target.take(folder(), L"a.trg"));
  EXPECT_TRUE(on_target.held());
  EXPECT_FALSE(again.take(folder(), L"link.trg"));
}

// Under Wine, the Unix name of a Windows path; empty elsewhere.
std::string unix_name_of(const fs::path& path) {
  using unix_name_fn = char*(__cdecl*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return {};
  char* name = unix_name(path.wstring().c_str());
  if (name == nullptr) return {};
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Under Wine, starts the Unix program `program` with the command line `line` and waits, up to
// ten seconds, until `done` (Wine cannot wait for a Unix program's end).
bool run_unix(const wchar_t* program, std::wstring line, const std::function<bool()>& done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    Sleep(100);
  }
  return false;
}

// What another writer of the folder may put under the lock file's name in a form the claim does
// not use (a folder, a second name of another file, a link that leads nowhere) is moved aside
// and removed (a folder with something in it stays, under a dot-name), and the file is claimed
// in a lock file made anew, as every runner then does: none runs it unclaimed beside another.
// (A Unix link that leads nowhere, under Wine, stays and holds the files back, said.)
TEST_F(win32_claim, a_lock_file_that_is_not_a_plain_file_is_moved_aside) {
  struct row {
    const char* what;
    std::function<bool(const fs::path& lock)> make;
    bool stays;
    bool stuck_under_wine = false;
  };
  const fs::path elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere, std::ios::binary) << "data";
  const row rows[] = {
      {"a folder", [](const fs::path& lock) { return fs::create_directory(lock); }, false},
      {"a folder with a file in it",
       [](const fs::path& lock) {
         fs::create_directory(lock);
         std::ofstream(lock / "inside", std::ios::binary) << "x";
         return true;
       },
       true},
      {"a second name of another file",
       [&](const fs::path& lock) {
         return CreateHardLinkW(lock.wstring().c_str(), elsewhere.wstring().c_str(), nullptr) != 0;
       },
       false},
      {"a link that leads nowhere",
       [&](const fs::path& lock) {
         const std::string there = unix_name_of(dir);
         if (there.empty())  // on Windows itself
           return CreateSymbolicLinkW(lock.wstring().c_str(), L"nowhere",
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
         const std::string unix_lock = there + "/" + platform::claim_file_name;
         // Wine shows the link in no way: a file made after it says it is there.
         const fs::path made = dir / "made";
         const bool done = run_unix(L"Z:\\bin\\sh",
                                    L"sh -c \"ln -s nowhere '" + widen(unix_lock) +
                                        L"' && touch '" + widen(there) + L"/made'\"",
                                    [&] { return fs::exists(made); });
         fs::remove(made);
         return done;
       },
       false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path lock = dir / platform::claim_file_name;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".kov")) fs::remove_all(e.path());
    ASSERT_TRUE(r.make(lock));
    file_claim first, second;
    if (r.stuck_under_wine && !unix_name_of(dir).empty()) {
      // Wine can neither open nor move a link that leads nowhere: the files are passed over,
      // saying why, rather than run beside another runner.
      EXPECT_FALSE(first.take(folder(), L"a.trg"));
      EXPECT_EQ(first.trouble(), "");
      EXPECT_EQ(first.refusal(),
                ".kov-claims is not a regular file, and cannot be moved aside: No such file or "
                "directory");
      const fs::path gone = dir / "gone";
      ASSERT_TRUE(run_unix(L"Z:\\bin\\sh",
                           L"sh -c \"rm '" + widen(unix_name_of(dir)) + L"/" +
                               widen(platform::claim_file_name) + L"' && touch '" +
                               widen(unix_name_of(dir)) + L"/gone'\"",
                           [&] { return fs::exists(gone); }));
      fs::remove(gone);
      continue;
    }
    EXPECT_TRUE(first.take(folder(), L"a.trg"));
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.trouble(), "");
    EXPECT_FALSE(second.take(folder(), L"a.trg"));  // held by the first
    EXPECT_EQ(second.refusal(), "");
    const DWORD attributes = GetFileAttributesW(lock.wstring().c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
    EXPECT_EQ(fs::hard_link_count(elsewhere), 1u);
    int left = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(std::string(platform::claim_file_name) + "-"))
        ++left;
    EXPECT_EQ(left, r.stays ? 1 : 0);
  }
}

// While a claim is held no one can remove or rename the lock file (a second runner would make
// another and run the file beside the first); once it is let go, the lock file may go.
TEST_F(win32_claim, the_lock_file_cannot_be_removed_while_a_claim_is_held) {
  file_claim first;
  ASSERT_TRUE(first.take(folder(), L"a.trg"));
  EXPECT_FALSE(DeleteFileW(lock_path().c_str()));
  EXPECT_FALSE(MoveFileW(lock_path().c_str(), (dir / "moved").wstring().c_str()));
  file_claim second;
  EXPECT_FALSE(second.take(folder(), L"a.trg"));
  first.release();
  EXPECT_TRUE(DeleteFileW(lock_path().c_str())) << GetLastError();
  EXPECT_TRUE(second.take(folder(), L"a.trg"));
}

// The lock file removed or replaced after this runner opened it and before it locked (from
// outside Windows' sharing: under Wine, by a Unix program): the claim is taken in the lock file
// now under the name, never in the one that is gone.
TEST_F(win32_claim, a_lock_file_replaced_before_the_lock_is_left_for_the_one_under_the_name) {
  const std::string there = unix_name_of(dir);
  if (there.empty()) GTEST_SKIP() << "only Wine lets a lock file in use be replaced";
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(folder(), L"a.trg"));
  }
  const file_claim::candidate looked = file_claim::look((dir / "a.trg").wstring());
  file_claim other, claim;
  bool replaced = false;
  const bool claimed = claim.settle(looked, folder(), L"a.trg", [&] {
    if (replaced) return;
    replaced = true;
    const std::string unix_lock = there + "/" + platform::claim_file_name;
    ASSERT_TRUE(run_unix(L"Z:\\bin\\mv", L"mv " + widen(unix_lock) + L" " + widen(there + "/old"),
                         [&] { return fs::exists(dir / "old"); }));
    ASSERT_TRUE(other.take(folder(), L"a.trg"));
  });
  EXPECT_FALSE(claimed);
  EXPECT_FALSE(claim.held());
  EXPECT_TRUE(other.held());
}

// A runner that uses the lock file keeps its last-write time within the last hour, so that a
// clean-up of old files leaves it. (A claim also writes the entry's record into the lock file,
// which moves its time on by itself; a young one is never set back.)
TEST_F(win32_claim, the_lock_file_is_kept_fresh) {
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(folder(), L"a.trg"));
  }
  const auto written = [&] {
    WIN32_FILE_ATTRIBUTE_DATA data;
    GetFileAttributesExW(lock_path().c_str(), GetFileExInfoStandard, &data);
    return static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32 |
           data.ftLastWriteTime.dwLowDateTime;
  };
  constexpr unsigned long long second = 10000000;
  for (const unsigned long long age : {8ULL * 24 * 3600, 600ULL}) {
    SCOPED_TRACE(std::to_string(age) + " s old");
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long now_ticks =
        static_cast<unsigned long long>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    const unsigned long long then_ticks = now_ticks - age * second;
    FILETIME then{static_cast<DWORD>(then_ticks & 0xffffffff),
                  static_cast<DWORD>(then_ticks >> 32)};
    HANDLE h = CreateFileW(lock_path().c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &then));
    CloseHandle(h);
    file_claim claim;
    ASSERT_TRUE(claim.take(folder(), L"a.trg"));
    if (age > platform::claim_file_fresh_seconds)
      EXPECT_GE(written(), now_ticks - 60 * second);
    else
      EXPECT_GE(written(), now_ticks - (age + 60) * second);
  }
}

// A lock file that cannot be opened now (here another program holds it open sharing nothing):
// the file is passed over, with the reason, never run beside a runner that holds it.
TEST_F(win32_claim, a_lock_file_that_cannot_be_opened_passes_the_file_over) {
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(folder(), L"a.trg"));
  }
  HANDLE exclusive =
      CreateFileW(lock_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  file_claim claim;
  EXPECT_FALSE(claim.take(folder(), L"a.trg"));
  EXPECT_FALSE(claim.held());
  EXPECT_EQ(claim.trouble(), "");
  EXPECT_NE(claim.refusal().find("cannot open .kov-claims"), std::string::npos) << claim.refusal();
  CloseHandle(exclusive);
  EXPECT_TRUE(claim.take(folder(), L"a.trg"));
  EXPECT_EQ(claim.refusal(), "");
}

// A folder nobody may create files in: under Wine, a Unix folder made immutable (even root may
// then create nothing in it); on Windows, an entry of its access list refusing new files.
class read_only_folder {
 public:
  explicit read_only_folder(const fs::path& dir) : dir_(dir) {
    using unix_name_fn = char*(__cdecl*)(const wchar_t*);
    const auto unix_name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name != nullptr) {
      if (char* name = unix_name(dir.wstring().c_str())) {
        unix_dir_ = name;
        HeapFree(GetProcessHeap(), 0, name);
        made_ = chattr(L"+i");
      }
      return;
    }
    // Everyone: list, read, traverse, but no new file.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;;0x2;;;WD)(A;OICI;FA;;;WD)",
                                                             SDDL_REVISION_1, &sd, nullptr)) {
      made_ = SetFileSecurityW(dir.wstring().c_str(), DACL_SECURITY_INFORMATION, sd) != 0;
      LocalFree(sd);
    }
  }
  ~read_only_folder() {
    if (!made_) return;
    if (!unix_dir_.empty()) {
      chattr(L"-i");
      return;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                             &sd, nullptr)) {
      SetFileSecurityW(dir_.wstring().c_str(), DACL_SECURITY_INFORMATION, sd);
      LocalFree(sd);
    }
  }
  read_only_folder(const read_only_folder&) = delete;
  read_only_folder& operator=(const read_only_folder&) = delete;
  bool made() const { return made_; }

 private:
  // Wine starts a Unix program as it starts a Windows one, but cannot wait for its end: the
  // change is looked for, up to ten seconds.
  bool chattr(const wchar_t* change) {
    std::wstring line = L"chattr " + std::wstring(change) + L" " + widen(unix_dir_);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\usr\\bin\\chattr", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
      return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const bool want_read_only = change[0] == L'+';
    for (int i = 0; i < 100; ++i) {
      if (takes_new_files() != want_read_only) return true;
      Sleep(100);
    }
    return false;
  }
  bool takes_new_files() const {
    const std::wstring probe = (dir_ / "probe.tmp").wstring();
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  fs::path dir_;
  std::string unix_dir_;
  bool made_ = false;
};

TEST_F(win32_claim, a_read_only_folder_runs_unclaimed_or_claims_through_its_lock_file) {
  {
    const read_only_folder ro(dir);
    if (!ro.made()) GTEST_SKIP() << "no folder can be made read-only here (chattr +i)";
    file_claim first, second;
    EXPECT_TRUE(first.take(folder(), L"a.trg"));
    EXPECT_FALSE(first.held());
    EXPECT_EQ(first.trouble(), "cannot create .kov-claims: Permission denied");
    EXPECT_TRUE(second.take(folder(), L"a.trg"));
    EXPECT_FALSE(fs::exists(dir / platform::claim_file_name));
  }
  // With a lock file made before, read-only access to it is enough for the claim.
  {
    file_claim maker;
    ASSERT_TRUE(maker.take(folder(), L"b.trg"));
    ASSERT_TRUE(maker.held());
  }
  const read_only_folder ro(dir);
  ASSERT_TRUE(ro.made());
  file_claim first, second;
  EXPECT_TRUE(first.take(folder(), L"a.trg"));
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.trouble(), "");
  EXPECT_FALSE(second.take(folder(), L"a.trg"));
}

// The entry's record in the lock file, read and written through a handle of its own as another
// runner's; `let_go` set, when given.
platform::claim_record record_at(const fs::path& dir, const std::string& name,
                                 const std::uint32_t* let_go = nullptr) {
  const file_claim::candidate c = file_claim::look((dir / name).wstring());
  if (c.gone) return {};
  const platform::claim_key key = platform::claim_key_of(c.id.file_number(), name, c.made);
  HANDLE h = CreateFileW(
      (dir / platform::claim_file_name).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  platform::claim_bucket_data data{};
  const std::size_t bucket = platform::claim_bucket_of(key.file_number);
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(platform::claim_bucket_offset(bucket));
  DWORD got = 0;
  platform::claim_record r;
  if (ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &got, &where) &&
      got == data.size()) {
    platform::claim_bucket b = platform::decode_bucket(data);
    const int slot = platform::find_record(b, key);
    if (slot >= 0) {
      r = b[static_cast<std::size_t>(slot)];
      if (let_go != nullptr) {
        b[static_cast<std::size_t>(slot)].let_go = *let_go;
        data = platform::encode_bucket(b);
        DWORD put = 0;
        WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, &where);
      }
    }
  }
  CloseHandle(h);
  return r;
}

TEST_F(win32_claim, the_record_is_held_with_the_claim_and_let_go_with_it) {
  file_claim c;
  ASSERT_TRUE(c.take(folder(), L"a.trg"));
  platform::claim_record r = record_at(dir, "a.trg");
  EXPECT_FALSE(r.empty());
  EXPECT_EQ(r.let_go, 0u) << "held";
  c.release();
  r = record_at(dir, "a.trg");
  EXPECT_FALSE(r.empty());
  EXPECT_NE(r.let_go, 0u) << "let go";
}

// On a share the client's look may be stale and nothing looks past its caches: an entry with a
// record waits until the record is older than any cache, then runs if it still stands there.
// A local folder's look is the truth: the file left in place runs again at once.
TEST_F(win32_claim, on_a_share_an_entry_run_lately_waits_until_no_cache_can_lie) {
  {
    file_claim c;
    ASSERT_TRUE(c.take(folder(), L"a.trg"));
  }
  file_claim on_share;
  on_share.treat_view_as_stale(true);
  EXPECT_FALSE(on_share.take(folder(), L"a.trg"));
  EXPECT_FALSE(on_share.gone());
  EXPECT_TRUE(on_share.take(folder(), L"b.trg")) << "no record: runs at once";
  on_share.release();
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::uint32_t young = now - (platform::record_kept_seconds - 5);
  const std::uint32_t old = now - platform::record_kept_seconds - 1;
  record_at(dir, "a.trg", &young);
  EXPECT_FALSE(on_share.take(folder(), L"a.trg"));
  record_at(dir, "a.trg", &old);
  EXPECT_TRUE(on_share.take(folder(), L"a.trg"));
  EXPECT_EQ(record_at(dir, "a.trg").let_go, 0u) << "held by the runner on the share now";
  on_share.release();
  file_claim local;
  EXPECT_TRUE(local.take(folder(), L"a.trg")) << "a local folder's runner runs it again";
}

// The rights of everyone (S-1-1-0) to the data of the file at `path` by its access list's
// allowing entries, and whether it could be read at all.
bool everyone_may(const fs::path& path, unsigned long& rights) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &list, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  PSID everyone = nullptr;
  ConvertStringSidToSidW(L"S-1-1-0", &everyone);
  rights = list == nullptr ? 0xffffffffUL : 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        EqualSid(&allowed->SidStart, everyone))
      rights |= allowed->Mask;
  }
  LocalFree(everyone);
  LocalFree(sd);
  return true;
}
constexpr unsigned long data_rights = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA;

// The lock file a runner makes lets no one lock it but those who may create files in the folder
// (here its owner, this process, and SYSTEM): not everyone, who may read the folder.
TEST_F(win32_claim, the_lock_file_made_lets_only_those_who_may_create_files_lock_it) {
  file_claim c;
  ASSERT_TRUE(c.take(folder(), L"a.trg"));
  unsigned long rights = 0;
  ASSERT_TRUE(everyone_may(lock_path(), rights));
  EXPECT_EQ(rights & data_rights, 0u) << std::hex << rights;
}

// A lock file everyone may read (an older runner's, or one made by hand) would let anyone hold
// every file back: its owner's runner gives it the list a runner gives, or makes it anew.
TEST_F(win32_claim, a_lock_file_everyone_may_read_is_made_sound_before_it_is_used) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;FA;;;BA)(A;;FR;;;WD)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(lock_path().c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  LocalFree(sd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  unsigned long rights = 0;
  ASSERT_TRUE(everyone_may(lock_path(), rights));
  ASSERT_NE(rights & FILE_READ_DATA, 0u) << "everyone may read it to begin with";
  file_claim c;
  EXPECT_TRUE(c.take(folder(), L"a.trg")) << c.refusal();
  ASSERT_TRUE(everyone_may(lock_path(), rights));
  EXPECT_EQ(rights & data_rights, 0u) << std::hex << rights;
  const other_holder other(lock_path(), byte_of("a.trg"));
  EXPECT_FALSE(other.locked()) << "the claim stands in the lock file under the name";
}

// Gives the file at `path` the creation and last-write time `hours` back: under Wine, whose
// creation time is the earlier of the file's last write and its change, the last write moves it.
bool made_earlier(const fs::path& path, int hours) {
  HANDLE h = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<unsigned long long>(hours) * 3600 * 10000000;
  FILETIME then;
  then.dwLowDateTime = t.LowPart;
  then.dwHighDateTime = t.HighPart;
  const bool set = SetFileTime(h, &then, nullptr, &then) != 0;
  CloseHandle(h);
  return set;
}

// A file server gives a new file the file ID of one removed (Samba and Wine give the inode
// numbers Linux reuses at once), but never its creation time: a file under the name and file
// ID of one run lately runs at once on a share, while the one left in place waits.
TEST_F(win32_claim, on_a_share_a_new_file_under_the_name_and_id_of_one_run_lately_runs_at_once) {
  {
    file_claim c;
    ASSERT_TRUE(c.take(folder(), L"a.trg"));
  }
  const file_claim::candidate before = file_claim::look((dir / "a.trg").wstring());
  // The new file, as the server hands it out: the same name and ID, made at another time.
  ASSERT_TRUE(made_earlier(dir / "a.trg", 5));
  ASSERT_EQ(file_claim::look((dir / "a.trg").wstring()).id, before.id);
  file_claim on_share;
  on_share.treat_view_as_stale(true);
  EXPECT_TRUE(on_share.take(folder(), L"a.trg")) << on_share.waiting();
  on_share.release();
  EXPECT_FALSE(on_share.take(folder(), L"a.trg")) << "left in place, it waits for its record";
  EXPECT_FALSE(on_share.gone());
}

}  // namespace
