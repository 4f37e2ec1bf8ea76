// The host calls under kov's event log: a file opened for appending, written one whole line per
// call (also from a signal handler), and the names of the signals that end the program.
#pragma once

#include <cstddef>
#include <string>

#include "platform/dos.h"

namespace platform {

// The standard error as a log.
extern const int log_stderr;

// Opens `path` for appending, created when missing, not handed to launched programs; the
// descriptor, or -1 with the reason in `*why`. Only a regular file, a terminal or another
// character device, or a FIFO some program reads is opened; a FIFO is written without waiting,
// so a reader that stalls or leaves costs lines, never the runner. A link that a directory
// others may write to holds is followed only where writing through it is safe.
int log_open(const char* path, std::string* why);
// Whether `path` still names the file open as `fd`; false once it was moved or removed.
bool log_names_file(const char* path, int fd);
// Writes the bytes with one call: the count written, or -1 with the reason in errno. A reader
// gone or a file too big is an error here, not a signal that ends the program.
// Async-signal-safe.
long log_write(int fd, const char* data, std::size_t size);
// Takes back the `written` bytes a short write just appended to the regular file `fd`, when
// nothing was appended after them; false when they stay (or `fd` is no regular file).
bool log_take_back(int fd, std::size_t written);
void log_close(int fd);
// Whether `fd` is the stream the service manager connected to its journal: JOURNAL_STREAM in
// the environment names its device and inode.
bool log_is_journal(int fd);

// The journal's own socket (its native protocol: one entry a datagram, of NAME=value fields),
// where a service's lines stand apart from what its commands write to the stream they share,
// and carry fields; -1 where there is none.
int journal_open();
// Sends one entry to it: the count sent, or -1 with errno (a full queue is EAGAIN: nothing
// waits for the journal). Async-signal-safe.
long journal_send(int socket, const char* entry, std::size_t size);

// The wall clock, async-signal-safe.
wall_time log_clock();

// The name of a signal that ends the program ("SIGTERM"), or nullptr for another.
const char* ending_signal_name(int sig);
// The host's description of a signal ("Terminated").
std::string signal_description(int sig);

}  // namespace platform
