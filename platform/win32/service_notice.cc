// Windows has no notify socket: a scheduled task is told nothing beyond the program's end.
#include "platform/service_notice.h"

namespace platform {

bool open_service_notices() { return false; }

void send_service_notice(std::string_view) {}

}  // namespace platform
