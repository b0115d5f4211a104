// daemon/startup.h — start-up, the pid file, and the log callback of the
// connection service. The host's names it sets live in runtime/host.h.
#ifndef BERTHD_DAEMON_STARTUP_H
#define BERTHD_DAEMON_STARTUP_H

int setPidFile(const char *path, int probeSignal);
int logConnMessage(const char *text);
// The whole start-up sequence; `main` only calls this.
int berthdMain(int argc, char **argv);

#endif
