// session/admission.h — whether a new connection is served: the limits on
// connections at once, in all and from one client address, counted across
// every event loop (the counts are under one mutex, see admission.cpp).
#ifndef BERTHD_SESSION_ADMISSION_H
#define BERTHD_SESSION_ADMISSION_H

#include "platform/conn/conn.h"

// Counts the connection as served and returns true when it may be: fewer
// than MAX_CONNECTIONS sessions live (a twentieth of them kept for
// 127.0.0.1, ::1 and TRUSTED_NETWORKS), fewer than MAX_CONNECTIONS_PER_CLIENT
// from its address (unless the address is 127.0.0.1, ::1 or lies in
// TRUSTED_NETWORKS), and the connection service has descriptors to spare for
// it. The check and the count are one step.
bool admissionTryEnter(ConnHandle conn, const char *machine);
// Counts a session that has ended.
void admissionLeave(const char *machine);

#endif
