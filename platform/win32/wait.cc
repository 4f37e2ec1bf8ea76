// The wait on the Windows console: the time, ESC on the console input handle and, for a pause,
// the folder's change notice, all in one WaitForMultipleObjects.
#include <windows.h>

#include "platform/win32/services.h"

namespace platform::win32 {

// Waits `seconds`; a pause also ends when a matching file arrives in the watched folder. A
// pause of 0 after a pass the watch can tell would be answered the same again waits for a
// change, ESC, or the folder's path naming another folder (looked at once a second); after
// any other pass that found nothing (a missing folder, one that cannot be read, a network
// folder, held files), a second at most: nothing there can change without a look.
void win32_dos::wait(unsigned short seconds, bool pause) {
  const bool watched = pause && watch_.changes() != nullptr;
  const bool for_change = seconds == 0 && watched && watch_.idle();
  if (seconds == 0 && pause && !for_change && pass_found_nothing_) seconds = 1;
  if (seconds == 0 && !for_change) return;
  output_.flush();
  const ULONGLONG deadline = GetTickCount64() + 1000ULL * seconds;
  for (;;) {
    if (for_change ? !watch_.idle() : watched && watch_.take_arrival()) return;
    const ULONGLONG now = GetTickCount64();
    if (!for_change && now >= deadline) return;
    const DWORD left = for_change ? 1000 : static_cast<DWORD>(deadline - now);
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
        return;
      if (!keys_) continue;
      handles[n++] = console_in;
    }
    if (watched && watch_.changes() != nullptr) handles[n++] = watch_.changes();
    DWORD woke = WAIT_TIMEOUT;
    {
      const runner_waits waits;
      if (n == 0)
        Sleep(left);
      else
        woke = WaitForMultipleObjects(n, handles, FALSE, left);
    }
    if (watched) watch_.drain();
    if (for_change && woke == WAIT_TIMEOUT && !watch_.names_watched_folder()) return;
  }
}

}  // namespace platform::win32
