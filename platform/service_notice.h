// Notices to the service manager that started the program: systemd's notify protocol, one
// datagram of NAME=value lines ("READY=1", "STATUS=waiting", "STOPPING=1") to the local socket
// that $NOTIFY_SOCKET names. Without that variable (or on a host without such a manager) nothing
// is sent, and nothing fails: a notice is a courtesy, never a reason to stop.
#pragma once

#include <string_view>

namespace platform {

// Takes the socket's address from $NOTIFY_SOCKET and removes the variable, so the commands the
// program starts do not inherit it, and opens the socket the notices go out on. Call once, at
// the start. Whether notices go out.
bool open_service_notices();

// Sends `notice` (lines of NAME=value) as one datagram; nothing without an open socket.
// Async-signal-safe, so an ending signal's handler may say STOPPING=1.
void send_service_notice(std::string_view notice);

}  // namespace platform
