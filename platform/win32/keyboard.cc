// The keyboard on the Windows console: key events read from the console input handle.
#include <windows.h>

#include "platform/win32/host.h"
#include "platform/win32/services.h"

namespace platform::win32 {

int win32_dos::bioskey(int cmd) {
  if (!keys_) return 0;
  for (;;) {
    INPUT_RECORD rec;
    DWORD n = 0;
    if (cmd == 1) {
      if (!PeekConsoleInputW(console_in, &rec, 1, &n) || n == 0) return 0;
    }
    if (cmd == 1) {
      const int code = decode(rec);
      if (code >= 0) return code;
    }
    // Taken from the queue: the key read, or an event no program reads.
    BOOL read = FALSE;
    {
      const runner_waits waits;
      read = ReadConsoleInputW(console_in, &rec, 1, &n);
    }
    if (!read || n == 0) {
      keys_ = false;  // the console went away
      return 0;
    }
    if (cmd == 0) {
      const int code = decode(rec);
      if (code >= 0) return code;
    }
  }
}

// Keys one at a time, no echo; Ctrl+C still reaches the console handler.
void win32_dos::keys_mode() {
  DWORD mode = console_in_mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  mode |= ENABLE_PROCESSED_INPUT;
  console_in_changed = SetConsoleMode(console_in, mode) != 0;
}

int win32_dos::decode(const INPUT_RECORD& rec) {
  if (rec.EventType != KEY_EVENT) return -1;
  const KEY_EVENT_RECORD& k = rec.Event.KeyEvent;
  return win32::decode_key(k.bKeyDown != 0, k.wVirtualKeyCode, k.wVirtualScanCode,
                           k.uChar.UnicodeChar, k.dwControlKeyState);
}

}  // namespace platform::win32
