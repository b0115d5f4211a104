// platform/notify/notify.cpp — readiness for the service manager, through
// libsystemd's sd_notify.
#include "platform/notify/notify.h"

#include <systemd/sd-daemon.h>

void notifyServiceReady() {
  // Ignored: a manager that cannot be told times the start out and says so;
  // the daemon serves either way.
  (void)sd_notify(0, "READY=1");
}
