// daemon/startup.h — the host's identity, the pid file, and the log callback
// of the connection service.
#ifndef BERTHD_DAEMON_STARTUP_H
#define BERTHD_DAEMON_STARTUP_H

// The node name as uname gives it, and the node name followed at once by the
// mail domain (at most 255 characters). Set once by start-up.
extern char *nodeName;
extern char fullNodeName[256];

int setPidFile(const char *path, int probeSignal);
int logConnMessage(const char *text);
// Sets nodeName to `node` (not copied) and fills fullNodeName with node and
// domain, cut to its 255 characters.
void setNodeNames(char *node, const char *domain);
// The whole start-up sequence; `main` only calls this.
int berthdMain(int argc, char **argv);

#endif
