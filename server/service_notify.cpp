// The server's word to a service manager that started it: sd_notify through
// the socket that NOTIFY_SOCKET names, when the build has libsystemd.
// Touches nothing of the server's own.
#if QUARN_SERVICE_NOTIFY
#include <systemd/sd-daemon.h>
#endif

#include "server/server.h"

namespace quarn::server {

void notify_service_manager(service_state state) {
#if QUARN_SERVICE_NOTIFY
  // Nothing to do when no manager listens: sd_notify then sends nothing, and
  // a failed send changes nothing for the server.
  (void)sd_notify(0, state == service_state::ready ? "READY=1" : "STOPPING=1");
#else
  (void)state;
#endif
}

}  // namespace quarn::server
