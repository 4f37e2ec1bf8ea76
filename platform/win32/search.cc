// The search on the Windows console: FindFirstFileExW over the folder, the name pattern matched
// here, and the claim of what it found; each pass reported to the folder's watch.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/path.h"
#include "platform/win32/claim.h"
#include "platform/win32/host.h"
#include "platform/win32/services.h"
#include "platform/win32/text.h"

namespace platform::win32 {

namespace {

struct win32_find final : find_state {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string part;      // the name pattern
  bool pending = false;  // `data` holds an entry not yet looked at
  WIN32_FIND_DATAW data{};
  ~win32_find() override {
    if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
  }
};

}  // namespace

int win32_dos::findfirst(const char* pattern, ffblk& blk, int) {
  blk.ff_reserved.reset();
  blk.ff_error = 0;
  pattern_parts parts = split_pattern(pattern);
  blk.ff_dir = parts.dir;
  auto state = std::make_unique<win32_find>();
  state->part = std::move(parts.name);
  if (watch_.unchanged(parts.dir, state->part)) return searched(-1, true);
  std::wstring query = widen(parts.dir);
  if (query.back() != L'\\' && query.back() != L'/') query += L'\\';
  query += L'*';
  state->handle = FindFirstFileExW(query.c_str(), FindExInfoBasic, &state->data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (state->handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
      blk.ff_error = errno_of(error);
    return searched(-1, blk.ff_error == 0);
  }
  state->pending = true;
  blk.ff_reserved = std::move(state);
  return findnext(blk);
}

int win32_dos::findnext(ffblk& blk) {
  bool whole = true;
  const int result = next_match(blk, &whole);
  return searched(result, whole);
}

int win32_dos::next_match(ffblk& blk, bool* whole) {
  auto* state = dynamic_cast<win32_find*>(blk.ff_reserved.get());
  if (state == nullptr) return -1;
  for (;;) {
    if (!state->pending && !FindNextFileW(state->handle, &state->data)) {
      *whole = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
    state->pending = false;
    const std::string name = narrow(state->data.cFileName);
    if (!win32::search_keeps(state->data.dwFileAttributes, name, state->part)) continue;
    blk.ff_name = name;
    blk.ff_attrib = static_cast<unsigned char>(state->data.dwFileAttributes & 0xff);
    return 0;
  }
  blk.ff_reserved.reset();
  return -1;
}

claim_answer win32_dos::claim(const ffblk& found) {
  // The name as the folder gave it, where the pass still holds it (its UTF-8 form may not
  // turn back into the same UTF-16).
  const auto* state = dynamic_cast<const win32_find*>(found.ff_reserved.get());
  const std::wstring name =
      state != nullptr ? std::wstring(state->data.cFileName) : widen(found.ff_name);
  // A name no program could be handed as the file it names is passed over, with why; it
  // cannot change without a notice, so it does not keep an idle folder from waiting.
  claim_answer answer;
  answer.why = win32::name_refusal(widen(found.ff_dir), name, ansi_code_page_);
  if (!answer.why.empty())
    answer.status = claim_status::unsafe_name;
  else
    answer = win32::claim_entry(widen(found.ff_dir), name);
  // What the watch makes of the pass: a file passed over is not one found. One held, or
  // refused for the lock file's sake, may be taken later without any change to the folder.
  if (answer.status != claim_status::claimed && answer.status != claim_status::unclaimed)
    watch_.not_taken(answer.status == claim_status::held || answer.status == claim_status::refused);
  return answer;
}

// What the pass has met, for the watch.
int win32_dos::searched(int result, bool whole) {
  if (result == 0) {
    watch_.found();
  } else {
    watch_.pass_ended(whole);
  }
  return result;
}

}  // namespace platform::win32
