// session/admission.h — whether a new connection is served: the limits on
// connections at once, in all and from one client address.
#ifndef BERTHD_SESSION_ADMISSION_H
#define BERTHD_SESSION_ADMISSION_H

#include "platform/conn/conn.h"

// True when the connection may be served: fewer than MAX_CONNECTIONS
// sessions live, fewer than MAX_CONNECTIONS_PER_CLIENT from its address
// (unless the address is 127.0.0.1, ::1 or lies in TRUSTED_NETWORKS), and
// the connection service has descriptors to spare for it.
bool admissionAllows(ConnHandle conn, const char *machine);
// Counts a session that is now served, and one that has ended.
void admissionEnter(const char *machine);
void admissionLeave(const char *machine);

#endif
