// platform/notify/notify.h — telling the service manager about the daemon.
//
// The seam to systemd's notification protocol: outside a service manager
// (no NOTIFY_SOCKET in the environment) it does nothing.
#ifndef BERTHD_PLATFORM_NOTIFY_H
#define BERTHD_PLATFORM_NOTIFY_H

// Tells the service manager that start-up is complete and the daemon serves.
void notifyServiceReady();

#endif
