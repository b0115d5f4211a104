// runtime/host.h — the names under which the host presents itself.
//
// Set once by start-up in the detached daemon and never changed: nodeName is
// the node name as uname gives it (the HELO and QUIT replies), fullNodeName
// the node name followed at once by the mail domain (the greeting and the
// "Received:" line). Kept here, below the session and the spool that read
// them, so that neither reaches up into the daemon.
#ifndef BERTHD_RUNTIME_HOST_H
#define BERTHD_RUNTIME_HOST_H

extern char *nodeName;
extern char fullNodeName[256];

// Sets nodeName to `node` (not copied: the caller keeps it alive) and fills
// fullNodeName with node and domain, cut to its 255 characters.
void setNodeNames(char *node, const char *domain);

#endif
