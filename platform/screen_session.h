// The form's screen on this host: the terminal through ncurses, or the Windows console. Both
// sessions offer the same calls (active, big_enough, width, height, attach, screen_display, end)
// and terminal_refusal says, before anything is drawn, why the form cannot run.
#pragma once

#ifdef _WIN32
#include "platform/win32/console.h"
namespace platform {
using screen_session = win32::win32_console_session;
using win32::terminal_refusal;
}  // namespace platform
#else
#include "platform/posix/curses_console.h"
namespace platform {
using screen_session = posix::curses_session;
using posix::terminal_refusal;
}  // namespace platform
#endif
