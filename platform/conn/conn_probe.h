// platform/conn/conn_probe.h — counts of the connection service and one
// knob, for its own tests and for traces; of the program's layers only the
// sessions' memory budget reads one (connPendingOutput).
#ifndef BERTHD_PLATFORM_CONN_PROBE_H
#define BERTHD_PLATFORM_CONN_PROBE_H

#include <cstddef>

#include "platform/conn/conn.h"

// Bytes sent on the connection and not yet written to the socket (0 for a
// handle the service no longer knows).
size_t connPendingOutput(ConnHandle conn);
// Connections whose free callback has not been made yet.
size_t connLiveCount();
// How long an end asked for with connTerminate may wait for its output to be
// written before the socket is closed without it (60 seconds unless set).
void connSetEndWriteLimit(int milliseconds);
// How long a TLS handshake may take (60 seconds unless set).
void connSetHandshakeLimit(int milliseconds);
// Reads the descriptor limit again; the service reads it once, in connInit,
// and counts its reserve against what it read.
void connReadDescriptorLimit();

#endif
