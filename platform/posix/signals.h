// The signals that end or stop a program while it holds the terminal, for both programs: one
// owner at a time (the runner's key mode, or the curses session) describes what giving the
// terminal back means, and the handlers here do it on every way out.
//
//   ending (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ): give the terminal back, then end
//     by the same signal, so the parent sees the true cause. A signal the program was started
//     with ignored (nohup) stays ignored. An owner may keep SIGXFSZ ignored instead, so that a
//     write past the file size limit fails with EFBIG and is reported like any failed write.
//   While a command runs in its own process group (set_command_group), an ending signal ends
//     that group first: SIGTERM and SIGHUP are passed on as they are, the others as SIGTERM; a
//     group still there after command_stop_seconds gets SIGKILL. The terminal's foreground, if
//     the command had it, comes back before the terminal is given back.
//   stop (SIGTSTP) and continue (SIGCONT): the shell gets the terminal in the user's mode while
//     the program is stopped; continued in the foreground, the owner's mode is back.
//   window size (SIGWINCH), for an owner that draws on the whole screen: noted, for the owner to
//     take when it next draws.
//   An ending signal can first be told (note_ending), e.g. as the last line of a log.
//
// The terminal is touched only while the program is its foreground process group: from the
// background, setting the mode would stop the program (SIGTTOU), also on its way out.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <string_view>

namespace platform::posix::signals {

// What giving the terminal back means for the owner.
struct terminal_owner {
  int fd = -1;      // the terminal whose mode is kept (-1: none, only commands are ended)
  int out_fd = -1;  // where `leaving` goes (-1: fd)
  termios user{};   // the mode the user had: set on every way out and while stopped
  termios own{};    // the owner's mode: set again when continued in the foreground
  // Written before the user's mode is set (for a full-screen owner: the strings that end its
  // screen). At most 255 bytes.
  std::string_view leaving;
  // SIGXFSZ ignored while the owner holds the terminal, so a write past the limit fails.
  bool file_limit_fails_writes = false;
  // SIGWINCH noted while the owner holds the terminal (resize_pending, take_resize).
  bool notes_resizes = false;
};

// Ends the program by `sig`'s own default action, so the parent sees the true cause (or, for a
// stop, the program stops and this returns after SIGCONT). Async-signal-safe.
void raise_with_default_action(int sig);

// Installs the handlers for `owner`; replaces any earlier owner.
void hold(const terminal_owner& owner);
// Puts back the dispositions found by hold(). Does not touch the terminal.
void release();

// From now on, the first ending signal that the handlers of hold() take calls `note` (which must
// be async-signal-safe) with its number, before the command is ended and the terminal given
// back; the program then ends by the signal as it would have.
void note_ending(void (*note)(int sig));

// Whether the owner's mode stands (the owner sets it, or leaves it for a launched program): a
// continue re-enters it only then.
void set_own_mode_wanted(bool wanted);

// How long a command's process group has, after the ending signal was passed on, before SIGKILL.
constexpr int command_stop_seconds = 5;

// The process group of the command that runs now (0: none), and whether the program handed it
// the terminal's foreground.
void set_command_group(pid_t group, bool has_terminal);

// The signals whose handlers end a running command: blocked while a command is started, so that
// none can arrive before its group is known.
sigset_t ending_set();

// The signals that have a handler of hold()'s now. A process started from the program shares
// its memory until it runs its own program: it puts these back to their default action before
// it lets any signal in.
sigset_t caught_set();

// True when the program is the foreground process group of `fd`.
bool in_foreground(int fd);

// Sets the mode of `fd` when the program is in the foreground; false (and nothing done) when it
// is not.
bool set_mode_in_foreground(int fd, const termios& mode);

// Makes the program the foreground process group of `fd` again, without stopping for it.
void take_foreground(int fd);
// Makes `group` the foreground process group of `fd`, without stopping for it.
void hand_foreground(int fd, pid_t group);

// The terminal `fd` on which the program's output stands in the middle of a line (-1: none): an
// ending signal ends that line first, so the shell's prompt starts on a line of its own.
void set_open_line(int fd);

// How many times the program was stopped by SIGTSTP so far.
unsigned stops();

// True once after each continue in the foreground: the owner's screen needs drawing again.
bool take_continued();

// Whether the terminal's size changed since the owner last took the change; take_resize also
// takes it.
bool resize_pending();
bool take_resize();

}  // namespace platform::posix::signals
