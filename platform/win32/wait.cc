// The waits on the Windows console: the time, ESC on the console input handle and, for a pause,
// the folder's change notice, all in one WaitForMultipleObjects. What a pause waits for is the
// folder watch's state's (watch_state.h); this supplies the wait.
#include <windows.h>

#include "platform/watch_state.h"
#include "platform/win32/services.h"

namespace platform::win32 {

win32_dos::woke win32_dos::wait(DWORD ms, HANDLE changes) {
  HANDLE handles[2];
  DWORD n = 0;
  if (keys_) {
    // ESC ends the wait at once, also behind other keys, which are taken.
    if (esc_among_waiting_keys(
            [this] {
              const int key = bioskey(1);
              return key == 0 ? -1 : key & 0xff;
            },
            [this] { bioskey(0); }))
      return woke::esc;
    if (!keys_) return woke::key;  // the console went away: the wait goes on without it
    handles[n++] = console_in;
  }
  if (changes != nullptr) handles[n++] = changes;
  DWORD result = WAIT_TIMEOUT;
  {
    const runner_waits waits;
    if (n == 0)
      Sleep(ms);
    else
      result = WaitForMultipleObjects(n, handles, FALSE, ms);
  }
  if (result == WAIT_FAILED) return woke::failed;
  // The notices first, whichever handle the wait names: console input that stays signalled
  // must not hide them.
  if (changes != nullptr && WaitForSingleObject(changes, 0) == WAIT_OBJECT_0) return woke::changes;
  return result == WAIT_TIMEOUT ? woke::timeout : woke::key;
}

void win32_dos::sleep(unsigned short seconds) {
  if (seconds == 0) return;
  output_.flush();
  const ULONGLONG deadline = GetTickCount64() + 1000ULL * seconds;
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    const woke w = wait(static_cast<DWORD>(deadline - now), nullptr);
    if (w == woke::esc) return;
    if (w == woke::failed) {
      // Waiting on the console fails for good: the rest of the time passes without it.
      const ULONGLONG at = GetTickCount64();
      const runner_waits waits;
      if (at < deadline) Sleep(static_cast<DWORD>(deadline - at));
      return;
    }
  }
}

// The folder's notices as the pause's change source, with the console's keys.
class win32_dos::console_pause final : public pause_host {
 public:
  explicit console_pause(win32_dos& dos) : dos_(dos) {}

  long long now_ms() override { return static_cast<long long>(GetTickCount64()); }
  void before_waiting() override { dos_.output_.flush(); }
  wake wait(long long ms, bool changes) override {
    switch (
        dos_.wait(static_cast<DWORD>(ms < 0 ? 0 : ms), changes ? dos_.watch_.changes() : nullptr)) {
      case woke::changes:
        return wake::changes;
      case woke::key:
        return wake::key;
      case woke::esc:
        return wake::esc;
      case woke::failed:
        return wake::failed;
      case woke::timeout:
        break;
    }
    return wake::timeout;
  }
  void sleep_ms(long long ms) override {
    if (ms <= 0) return;
    const runner_waits waits;
    Sleep(static_cast<DWORD>(ms));
  }
  void take_changes() override { dos_.watch_.drain(); }
  bool names_watched_directory() override { return dos_.watch_.names_watched_folder(); }
  bool listening() override { return dos_.watch_.changes() != nullptr; }

 private:
  win32_dos& dos_;
};

void win32_dos::pause(unsigned short seconds) {
  console_pause host(*this);
  platform::pause(watch_.state(), host, seconds);
}

}  // namespace platform::win32
