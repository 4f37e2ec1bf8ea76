#include "platform/win32/claim.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>  // needs windows.h before it
#include <sddl.h>
// clang-format on

#include <cstring>
#include <map>
#include <memory>

#include "platform/claim_policy.h"
#include "platform/win32/claim_rights.h"
#include "platform/win32/host.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

// Whatever another runner or a command does with the file meanwhile (read, write, rename,
// delete) goes on as if the handle were not there.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The lock file's sharing: other runners read and write it, no one removes or renames it while
// it is open.
constexpr DWORD share_kept = FILE_SHARE_READ | FILE_SHARE_WRITE;

const std::string lock_name = claim_file_name;

std::wstring join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  const wchar_t last = dir.back();
  return last == L'\\' || last == L'/' || (dir.size() == 2 && last == L':') ? dir + name
                                                                            : dir + L'\\' + name;
}

std::string failed(const char* what, DWORD error) {
  return std::string(what) + " " + lock_name + ": " + std::strerror(errno_of(error));
}

// A FILETIME as one count of 100 ns.
unsigned long long ticks(const FILETIME& t) {
  return static_cast<unsigned long long>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

struct handle_facts {
  entry_id id;
  DWORD attributes = 0;
  DWORD links = 0;
  FILETIME written{};
  FILETIME created{};
};

// What an open handle names. FILE_ID_INFO holds the whole 128-bit ID (ReFS needs all of it);
// where it is missing or empty, the 64-bit file index stands in.
bool facts_of(HANDLE h, handle_facts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  facts.attributes = info.dwFileAttributes;
  facts.links = info.nNumberOfLinks;
  facts.written = info.ftLastWriteTime;
  facts.created = info.ftCreationTime;
  FILE_ID_INFO full{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &full, sizeof full)) {
    static_assert(sizeof full.FileId.Identifier == 16);
    std::memcpy(&facts.id.id_low, full.FileId.Identifier, 8);
    std::memcpy(&facts.id.id_high, full.FileId.Identifier + 8, 8);
    facts.id.volume = full.VolumeSerialNumber;
    if (facts.id.id_low != 0 || facts.id.id_high != 0) return true;
  }
  facts.id.volume = info.dwVolumeSerialNumber;
  facts.id.id_low = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  facts.id.id_high = 0;
  return true;
}

// Another writer of the folder may have put anything under the name: only a file of one name
// is used, never a link or other reparse point, a folder, a device, or a second name of a file
// elsewhere (whose own users Windows' locks, which bar reads and writes of a locked byte, would
// get in the way of).
std::string unfit_facts(const handle_facts& facts) {
  const bool plain =
      (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return claim_file_refusal(plain, plain ? facts.links : 1);
}

std::string unfit(HANDLE h, handle_facts& facts) {
  if (GetFileType(h) != FILE_TYPE_DISK || !facts_of(h, facts)) return claim_file_refusal(false, 1);
  return unfit_facts(facts);
}

struct lock_file {
  HANDLE handle = INVALID_HANDLE_VALUE;
  entry_id id;            // of the file opened
  bool writable = false;  // read and write, for the record table
  std::string trouble;    // why there is none
  claim_failure failure = claim_failure::pass_over;
};

lock_file refused(std::string why, claim_failure failure = claim_failure::pass_over) {
  lock_file lf;
  lf.trouble = std::move(why);
  lf.failure = failure;
  return lf;
}

// What stands at `path` itself, a folder or a link included (opened for its attributes alone).
bool entry_facts(const std::wstring& path, handle_facts& facts) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool known = facts_of(h, facts);
  CloseHandle(h);
  return known;
}

// Moves the unusable thing at the lock file's path away from the name and removes it (a folder
// with something in it stays, under a dot-name). `found` is what was seen there; unknown when
// it could not even be opened (a link that leads nowhere, under Wine). Something another runner
// put there meanwhile, a lock file it may be using, is put back.
std::string move_aside(const std::wstring& dir, const std::wstring& path,
                       const handle_facts* found) {
  static unsigned serial = 0;
  const std::wstring aside =
      join(dir, widen(claim_file_moved_aside(GetCurrentProcessId(), ++serial)));
  if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) {
    // Gone meanwhile, unless it was never seen (Wine can neither open nor move a link that
    // leads nowhere).
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND && found != nullptr) return {};
    return std::string("cannot be moved aside: ") + std::strerror(errno_of(error));
  }
  handle_facts moved;
  const bool known = entry_facts(aside, moved);
  if (found != nullptr ? known && moved.id != found->id : known && unfit_facts(moved).empty()) {
    MoveFileExW(aside.c_str(), path.c_str(), 0);
    return {};
  }
  const DWORD attributes = GetFileAttributesW(aside.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    RemoveDirectoryW(aside.c_str());
  else
    DeleteFileW(aside.c_str());
  return {};
}

// A last-write time older than claim_file_fresh_seconds is set to now, so that a clean-up of
// old files (forfiles /d, or find -mtime on a file server's side) leaves a lock file in use.
// Where the runner may only read the lock file, the time stays.
void keep_fresh(HANDLE h, const FILETIME& written) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  constexpr unsigned long long per_second = 10000000;  // FILETIME counts 100 ns
  if (ticks(now) - ticks(written) > claim_file_fresh_seconds * per_second &&
      ticks(now) > ticks(written))
    SetFileTime(h, nullptr, nullptr, &now);
}

// Whether the folder lies on a local drive (fixed, removable or a RAM disk), not on a share or
// a drive of unknown type.
bool local_folder(const std::wstring& dir) {
  wchar_t root[MAX_PATH + 1];
  if (dir.rfind(L"\\\\", 0) == 0 || !GetVolumePathNameW(dir.c_str(), root, MAX_PATH + 1))
    return false;
  const UINT type = GetDriveTypeW(root);
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

// --- Who may use the lock file (claim_rights.h). Judged on a local drive only: a file server
// names accounts in its own way (Samba: its Unix users and groups, a standalone one under SIDs
// of its own), which this machine's accounts cannot be compared with, and a list naming this
// machine's accounts may not be one it can keep.

std::string sid_text(PSID sid) {
  char* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidA(sid, &text)) return "an unknown account";
  std::string out = text;
  LocalFree(text);
  return out;
}

// The owner and the allowing entries of a descriptor. An allowing entry of a kind the rule does
// not read counts, in a lock file's list, as one for an account the rule does not know.
object_rights rights_in(PSID owner, PACL list, bool of_lock_file) {
  object_rights r;
  r.owner = sid_text(owner);
  r.has_list = list != nullptr;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    const bool here = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE: {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        r.grants.push_back({sid_text(&allowed->SidStart), allowed->Mask, here});
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        break;
      default:
        if (of_lock_file)
          r.grants.push_back(
              {"an access entry of type " + std::to_string(header->AceType), 0xffffffffUL, here});
    }
  }
  return r;
}

bool rights_of_handle(HANDLE h, object_rights& r) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &list, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  r = rights_in(owner, list, true);
  LocalFree(sd);
  return true;
}

bool rights_of_folder(const std::wstring& dir, object_rights& r) {
  const std::wstring path = dir.empty() ? L"." : dir;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &list, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  r = rights_in(owner, list, false);
  LocalFree(sd);
  return true;
}

// This runner's account, and whether it acts as an administrator (an elevated token).
struct runner_account {
  std::string sid;
  bool admin = false;
};
const runner_account& this_runner() {
  static const runner_account account = [] {
    runner_account a;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      alignas(TOKEN_USER) unsigned char buffer[256];
      DWORD size = 0;
      if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        a.sid = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
      CloseHandle(token);
    }
    PSID administrators = nullptr;
    BOOL member = FALSE;
    if (ConvertStringSidToSidA(administrators_sid, &administrators)) {
      if (CheckTokenMembership(nullptr, administrators, &member)) a.admin = member != FALSE;
      LocalFree(administrators);
    }
    return a;
  }();
  return account;
}

// Whether the volume keeps access lists at all (FAT and exFAT do not: anyone may do anything
// there, and no list can say otherwise).
bool keeps_access_lists(HANDLE h) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The sound descriptor for a lock file made in `dir`, or null where the folder's cannot be read
// (the file then gets what Windows gives it, and is judged at its next use). LocalFree it.
PSECURITY_DESCRIPTOR sound_descriptor(const std::wstring& dir) {
  object_rights folder;
  if (!rights_of_folder(dir, folder)) return nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring text = widen(claim_file_access_list(folder, this_runner().sid));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return nullptr;
  return sd;
}

// Gives the lock file at `path` the sound list (its owner's runner may).
void set_sound_list(const std::wstring& dir, const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = sound_descriptor(dir);
  if (sd == nullptr) return;
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  HANDLE h = CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    if (GetSecurityDescriptorDacl(sd, &present, &list, &defaulted) && present)
      SetSecurityInfo(h, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, list, nullptr);
    CloseHandle(h);
  }
  LocalFree(sd);
}

// The verdict on the open lock file `h` at `path`: mended where its owner's runner may give it
// the sound list; what is left to do otherwise.
rights_verdict rights_verdict_of(HANDLE h, const std::wstring& dir, const std::wstring& path) {
  if (!local_folder(dir) || !keeps_access_lists(h)) return {};
  object_rights file, folder;
  if (!rights_of_handle(h, file))
    return {"the access list of " + lock_name + " cannot be read", rights_fix::none};
  if (!rights_of_folder(dir, folder))
    return {"the access list of the folder of " + lock_name + " cannot be read", rights_fix::none};
  const runner_account& me = this_runner();
  rights_verdict verdict = judge_claim_file_rights(file, folder, me.sid, me.admin);
  if (verdict.fix != rights_fix::set_list) return verdict;
  set_sound_list(dir, path);
  if (rights_of_handle(h, file)) {
    const rights_verdict mended = judge_claim_file_rights(file, folder, me.sid, me.admin);
    if (mended.refusal.empty()) return mended;
  }
  // A list that does not take (Wine keeps only what a Unix mode can say): the runner's own file
  // is made anew, with the list given at its making.
  verdict.fix = rights_fix::make_anew;
  return verdict;
}

// Whether an error making the lock file means that none can stand in the folder at all.
bool none_can_be_made(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

// The folder's lock file, open for locking. The rule as on POSIX, with what Windows has: a file
// of one name, never a link, a folder or another file's second name; whatever else stands
// there is moved aside and the lock file made anew. It is opened without delete sharing, so
// that no one can remove or rename it while a runner holds a claim in it. A runner that cannot
// open or use it is told to pass the file over; only where none can be made is it told to run
// the file unclaimed.
lock_file open_lock_file(const std::wstring& dir) {
  const std::wstring path = join(dir, widen(claim_file_name));
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Read and write for the record table (and the time kept fresh); a runner that may only
    // read still claims.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, share_kept,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool writable = h != INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)  // may only read it
      h = CreateFileW(path.c_str(), GENERIC_READ, share_kept, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A folder cannot be opened as a file, nor (under Wine) a link that leads nowhere: what
      // stands there is looked at as itself.
      handle_facts there;
      const bool seen = entry_facts(path, there);
      if (seen && !unfit_facts(there).empty()) {
        if (std::string trouble = move_aside(dir, path, &there); !trouble.empty())
          return refused(unfit_facts(there) + ", and " + trouble);
        continue;
      }
      if (error != ERROR_FILE_NOT_FOUND) return refused(failed("cannot open", error));
      // Hidden, so that Explorer and dir leave it out as the search does; with a list of its
      // own, so that only those who may create files in the folder may lock it.
      SECURITY_ATTRIBUTES made{sizeof made, local_folder(dir) ? sound_descriptor(dir) : nullptr,
                               FALSE};
      h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, share_kept,
                      made.lpSecurityDescriptor != nullptr ? &made : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (made.lpSecurityDescriptor != nullptr) LocalFree(made.lpSecurityDescriptor);
      if (h != INVALID_HANDLE_VALUE) {
        lock_file lf;
        lf.handle = h;
        lf.writable = true;
        handle_facts facts;
        if (facts_of(h, facts)) lf.id = facts.id;
        return lf;
      }
      const DWORD create_error = GetLastError();
      if (create_error != ERROR_FILE_EXISTS && create_error != ERROR_ALREADY_EXISTS)
        return refused(failed("cannot create", create_error), none_can_be_made(create_error)
                                                                  ? claim_failure::run_unclaimed
                                                                  : claim_failure::pass_over);
      // Another runner made it meanwhile, or something stands there that cannot be opened in
      // any way.
      if (!seen && !entry_facts(path, there)) {
        if (std::string trouble = move_aside(dir, path, nullptr); !trouble.empty())
          return refused(claim_file_refusal(false, 1) + ", and " + trouble);
      }
      continue;
    }
    handle_facts facts;
    std::string why = unfit(h, facts);
    if (why.empty()) {
      const rights_verdict rights = rights_verdict_of(h, dir, path);
      why = rights.refusal;
      if (!why.empty() && rights.fix == rights_fix::none) {
        CloseHandle(h);
        return refused(why);
      }
    }
    if (why.empty()) {
      keep_fresh(h, facts.written);
      lock_file lf;
      lf.handle = h;
      lf.writable = writable;
      lf.id = facts.id;
      return lf;
    }
    CloseHandle(h);
    if (std::string trouble = move_aside(dir, path, &facts); !trouble.empty())
      return refused(why + ", and " + trouble);
  }
  return refused(lock_name + " keeps being replaced");
}

// Whether the lock file's path still names the file `id` (the lock was set in a file that was
// removed or replaced meanwhile, from outside Windows' sharing: the next runner would make or
// find another).
bool still_named(const std::wstring& dir, const entry_id& id) {
  handle_facts now;
  return entry_facts(join(dir, widen(claim_file_name)), now) && now.id == id;
}

OVERLAPPED at_byte(long long offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xffffffffULL);
  where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  return where;
}

void unlock(HANDLE h, long long offset) {
  OVERLAPPED where = at_byte(offset);
  UnlockFileEx(h, 0, 1, 0, &where);
}

bool try_lock(HANDLE h, long long offset) {
  OVERLAPPED where = at_byte(offset);
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
}

// Whether what a folder shows cannot be stale: a local volume. A share's client answers from
// caches of its own (the folder's listing, a file's facts, a name not found) for seconds, and
// offers no look past them.
bool sure_view_of(const std::wstring& dir, unsigned long long volume) {
  static std::map<unsigned long long, bool> known;
  if (auto it = known.find(volume); it != known.end()) return it->second;
  const bool sure = local_folder(dir);
  known.emplace(volume, sure);
  return sure;
}

// The record table in the lock file's data, under the buckets' locks. The SMB client writes
// through, or holds a lease that the server breaks (and the client flushes) before another
// client's read.
class lock_file_table final : public file_claim_table {
 public:
  explicit lock_file_table(HANDLE h) : h_(h) {}

  bool lock_bucket(std::size_t bucket) override {
    DWORD pause = 0;
    for (int tries = 0; tries < 200; ++tries) {
      if (try_lock(h_, claim_bucket_byte(bucket))) return true;
      if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
      Sleep(pause);
      pause = pause < 16 ? pause + 1 : 16;
    }
    return false;
  }
  void unlock_bucket(std::size_t bucket) override { unlock(h_, claim_bucket_byte(bucket)); }
  bool claimed_elsewhere(std::uint64_t file_number) override {
    // No query of a lock on Windows: the byte is tried.
    const long long byte = claim_byte(file_number);
    if (!try_lock(h_, byte)) return true;
    unlock(h_, byte);
    return false;
  }

 protected:
  long long read_at(std::int64_t offset, unsigned char* bytes, std::size_t size) override {
    OVERLAPPED where = at_byte(offset);
    DWORD got = 0;
    if (ReadFile(h_, bytes, static_cast<DWORD>(size), &got, &where)) return got;
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  bool write_at(std::int64_t offset, const unsigned char* bytes, std::size_t size) override {
    OVERLAPPED where = at_byte(offset);
    DWORD put = 0;
    return WriteFile(h_, bytes, static_cast<DWORD>(size), &put, &where) && put == size;
  }
  void grow() override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = claim_table_bytes;
    SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end);
  }

 private:
  HANDLE h_;
};

}  // namespace

file_claim::candidate file_claim::look(const std::wstring& path) {
  candidate c;
  // The entry itself, for its attributes alone: no data is read or written, the file's sharing
  // is not consulted (attribute access is outside it), and everyone else's access goes on.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  handle_facts facts;
  if (h == INVALID_HANDLE_VALUE || !facts_of(h, facts) ||
      (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    c.gone = true;
  else {
    c.id = facts.id;
    c.made = ticks(facts.created);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return c;
}

bool file_claim::settle(const candidate& c, const std::wstring& dir, const std::wstring& name,
                        const std::function<void()>& opened) {
  release();
  gone_ = false;
  waiting_.clear();
  entry_ = c;
  const long long offset = claim_byte(c.id.file_number());
  for (int attempt = 0; attempt < 3; ++attempt) {
    lock_file lf = open_lock_file(dir);
    if (opened) opened();
    if (lf.handle == INVALID_HANDLE_VALUE) {
      if (lf.failure == claim_failure::run_unclaimed) {
        trouble_ = lf.trouble;
        return true;  // no one can claim it here: run as a lone runner runs it
      }
      refusal_ = lf.trouble;
      return false;
    }
    OVERLAPPED where = at_byte(offset);
    if (!LockFileEx(lf.handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &where)) {
      const DWORD error = GetLastError();
      CloseHandle(lf.handle);
      if (error == ERROR_LOCK_VIOLATION) return false;
      const std::string why = lock_name + ": " + std::strerror(errno_of(error));
      // No locks on this file system, rather than none now.
      if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
        trouble_ = "no locks on " + why;
        return true;
      }
      refusal_ = "cannot lock " + why;
      return false;
    }
    // Removed or replaced since it was opened: the claim is taken again in the one there now.
    if (!still_named(dir, lf.id)) {
      unlock(lf.handle, offset);
      CloseHandle(lf.handle);
      continue;
    }
    // The name may have been given to another entry between the look and the lock (the one
    // looked at having been moved on by the runner that held it meanwhile): the claim is good
    // only for the entry that still bears the name.
    const candidate now = look(join(dir, name));
    if (now.gone || now.id != c.id) {
      unlock(lf.handle, offset);
      CloseHandle(lf.handle);
      return false;
    }
    // What the record says; a lock file the runner may only read holds no record of its own.
    recorded_ = false;
    if (lf.writable) {
      lock_file_table table(lf.handle);
      const claim_key key = claim_key_of(now.id.file_number(), narrow(name), now.made);
      const record_claimed claimed =
          record_claim(table, key, sure_view_of(dir, c.id.volume) && !stale_view_,
                       [] { return sure_look::none; });
      if (claimed.answer != record_answer::run) {
        gone_ = claimed.answer == record_answer::gone;
        if (claimed.answer == record_answer::wait) waiting_ = claimed.why;
        unlock(lf.handle, offset);
        CloseHandle(lf.handle);
        return false;
      }
      recorded_ = true;
      key_ = key;
      slot_ = claimed.slot;
    }
    handle_ = lf.handle;
    byte_ = offset;
    return true;
  }
  refusal_ = lock_name + " keeps being replaced";
  return false;
}

bool file_claim::take(const std::wstring& dir, const std::wstring& name) {
  release();
  const candidate c = look(join(dir, name));
  if (c.gone) return false;
  return settle(c, dir, name);
}

void file_claim::release() {
  trouble_.clear();
  refusal_.clear();
  if (handle_ == nullptr) return;
  if (recorded_) {
    lock_file_table table(handle_);
    record_let_go(table, key_, slot_);
  }
  // Closing alone would let go too, but only when Windows gets round to it.
  unlock(handle_, byte_);
  CloseHandle(handle_);
  handle_ = nullptr;
}

namespace {

// The runner's handle on a file it took: the claim (when one could be had), and the folder and
// name it was taken on, to tell whether the name still names that entry.
class runner_claim final : public held_claim {
 public:
  runner_claim(std::wstring dir, std::wstring name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  // The take, and what its answer means.
  claim_status take() {
    const bool may_run = claim_.take(dir_, name_);
    return status_of_take(may_run, claim_.gone(), claim_.trouble(), claim_.refusal(), [this] {
      const DWORD attributes = GetFileAttributesW(join(dir_, name_).c_str());
      return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    });
  }
  const std::string& trouble() const { return claim_.trouble(); }
  const std::string& waiting() const { return claim_.waiting(); }
  const std::string& refusal() const { return claim_.refusal(); }

  bool still_named() override {
    const file_claim::candidate now = file_claim::look(join(dir_, name_));
    return !now.gone && now.id == claim_.entry().id;
  }

 private:
  file_claim claim_;
  std::wstring dir_, name_;
};

}  // namespace

claim_answer claim_entry(const std::wstring& dir, const std::wstring& name) {
  claim_answer answer;
  auto taken = std::make_unique<runner_claim>(dir, name);
  answer.status = taken->take();
  if (answer.status == claim_status::unclaimed) answer.why = taken->trouble();
  if (answer.status == claim_status::held) answer.why = taken->waiting();
  if (answer.status == claim_status::refused) answer.why = taken->refusal();
  if (answer.status == claim_status::claimed || answer.status == claim_status::unclaimed)
    answer.handle = std::move(taken);
  return answer;
}

}  // namespace platform::win32
