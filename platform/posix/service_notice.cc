// The notify protocol written directly: a datagram to an AF_UNIX socket, whose address is a
// path or, after a leading '@', a name in the abstract namespace. Taking libsystemd's
// sd_notify instead would make the package depend on libsystemd for these few lines of a
// protocol systemd documents as stable, and the Windows build has no such library.
#include "platform/service_notice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Filled once, at the start, and read by the signal handlers afterwards.
int notice_fd = -1;
sockaddr_un notice_address{};
socklen_t notice_address_length = 0;

}  // namespace

bool open_service_notices() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  const std::size_t length = std::strlen(name);
  // A path or an abstract name ('@'), which must fit the address with room for its end.
  const bool usable =
      length >= 2 && length < sizeof notice_address.sun_path && (name[0] == '/' || name[0] == '@');
  if (usable) {
    notice_address.sun_family = AF_UNIX;
    std::memcpy(notice_address.sun_path, name, length);
    if (name[0] == '@') notice_address.sun_path[0] = '\0';
    notice_address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
  }
  unsetenv("NOTIFY_SOCKET");
  if (usable) notice_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return notice_fd >= 0;
}

void send_service_notice(std::string_view notice) {
  if (notice_fd < 0) return;
  // The manager reads what it can; a full queue or a departed manager costs only the notice.
  (void)sendto(notice_fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&notice_address), notice_address_length);
}

}  // namespace platform
