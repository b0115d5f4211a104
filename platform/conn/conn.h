// platform/conn/conn.h — the connection service: listening, connections,
// sending, ending, and the event loops that call the program back.
//
// Loops and threads. The service runs connSetLoops(n) event loops (1 unless
// set), each on a thread of its own: loop 0 on the thread that calls
// connMainLoop(), loops 1..n-1 on threads the service starts there. Loop 0
// owns the listeners and hands each accepted connection to the loop that
// serves the fewest (the lowest on a tie); from then on the connection, its
// session and every callback for it belong to that one loop. What each thread owns:
//   the loop of a connection  its Conn record (socket, output, timers), its
//                             session (the newFunc result) and whatever the
//                             program's callbacks for it make there;
//   loop 0                    the listeners, the signal handlers given to
//                             connOnSignal/connOnFault, and work given to
//                             connPost;
//   shared (atomics)          the counts of live and lingering connections
//                             behind connDescriptorsShort.
// A ConnHandle is only meaningful on its own loop: a service function called
// with it from another thread finds no connection and does nothing.
//
// Callbacks, on the connection's loop, one at a time per loop, never nested:
//   newFunc(handle, nullptr, peer)  when a connection is accepted; its result
//                                   is the connection's session pointer
//                                   (null: the connection is closed at once);
//   readFunc(handle, session, chunk, length)
//                                   with received bytes; the chunk is
//                                   writable, NUL-terminated and valid only
//                                   during the call; an empty chunk
//                                   (length 0) is the drain call of
//                                   connOutputFull, never received bytes;
//   freeFunc(session)               exactly once, after the connection has
//                                   ended, never while a read callback for
//                                   it runs.
// PeerInfo.machine is the peer's numeric address, PeerInfo.detail its port
// in decimal; both stay valid until freeFunc has returned. No name lookup is
// ever made.
//
// Work done off a loop reports back to the loop it came from: note
// connCurrentLoop() when handing the work over, and give the result to
// connPostTo(thatLoop, fn, arg). connPost(fn, arg) is connPostTo(0, ...).
//
// Transport. A connection's reads, writes and the shutdown of its sending
// side go through one small set of functions in conn.cpp (the Transport of
// a Conn), so that a connection can change from the plain socket to an
// encrypted stream without the rest of the service changing.
//
// Tests of the layers above replace this service at link time with a fake
// that defines every function below (tests/fakes/fake_conn.cpp).
//
// Work between callbacks: connOnSignal(signo, handler) makes loop 0 call
// handler(signo) each time signo arrives, between two of its callbacks and
// never inside one. This is how the daemon's interrupt, alarm and child-end
// signals are handled, and its fatal ones; a handler that needs another
// loop's data reaches it with connPostTo or connRunOnEachLoop. A signal that
// the running instruction raises (SIGILL, SIGBUS, SIGFPE, ...) cannot wait
// for the loop, since the instruction would run again: connOnFault gives it
// a function that runs inside the handler.
#ifndef BERTHD_PLATFORM_CONN_H
#define BERTHD_PLATFORM_CONN_H

#include <ctime>

#include "platform/tls/tls.h"

struct PeerInfo {
  char *machine;  // numeric address as text: "127.0.0.1", "::1"
  char *detail;   // the peer's port number, in decimal
};

using ConnHandle = void *;
using ConnNewFunc = void *(*)(ConnHandle conn, void *word, PeerInfo *peer);
using ConnReadFunc = void (*)(ConnHandle conn, void *session, char *chunk, int length);
using ConnFreeFunc = void (*)(void *session);
using ConnLogFunc = int (*)(const char *text);
using ConnSignalFunc = void (*)(int signo);

// Trace level of the service: 0 quiet, above 0 traces on standard error.
// Also raises the process's soft descriptor limit to its hard limit, and
// makes the calling thread loop 0's.
int connInit(int traceLevel);
// How many event loops connMainLoop runs, held to 1..16; called before the
// first connNewListener. Returns the count now in force.
int connSetLoops(int count);
int connLoopCount();
// The loop whose thread calls, 0..count-1, or -1 on a thread of no loop.
int connCurrentLoop();
// The loop that owns a connection, or -1 when the calling loop does not
// know the handle.
int connLoopOf(ConnHandle conn);
// The function the service gives its own messages to.
int connSetLogFunc(ConnLogFunc log);
// Listens for `service` where BERTHD_LISTEN says ("host:port"), or on every
// local address at the port of `service` in the services database. `backlog`
// is the listen queue; `arg` is unused. Returns a listener handle, or null.
void *connNewListener(const char *service, int backlog, ConnNewFunc newFunc,
                      ConnReadFunc readFunc, ConnFreeFunc freeFunc, void *arg);
// Copies `text` into the connection's output before it returns; output is
// written without blocking the loop. A peer that has gone raises no SIGPIPE.
int connSend(ConnHandle conn, const char *text);
// Ends the connection once its pending output is written, or after 60
// seconds without it (a peer that never reads). What the piece of work that
// calls it (a callback, posted work, a signal handler) sends afterwards
// still goes out; later sends are dropped.
int connTerminate(ConnHandle conn);
// Runs the service until connStop(): loop 0 on the calling thread, the
// other loops on threads of their own; returns 0 once all have stopped.
int connMainLoop();
// Makes every loop stop after its current callback (used by tests).
void connStop();
// The answer to memory running out on a loop: work there (a callback into
// the program, or the service's own) that throws std::bad_alloc ends its
// loop's run, and handler() is called on that loop's thread; it must not
// return. Without a handler the process aborts.
void connSetOutOfMemory(void (*handler)());
// Calls handler(signo) from the loop, between callbacks, whenever signo
// arrives. Returns 0, or -1 when the signal cannot be caught. Not for a
// signal that the running instruction raises: see connOnFault.
int connOnSignal(int signo, ConnSignalFunc handler);
// As connOnSignal when signo was sent (kill, raise, sigqueue); when the
// running instruction raised it, onFault(signo) is called at once, inside
// the signal handler, on whichever thread faulted, with every other signal
// held. onFault may make async-signal-safe calls only and must not return.
int connOnFault(int signo, ConnSignalFunc handler, ConnSignalFunc onFault);
// Runs fn(arg) on loop `loop` between its callbacks (an unknown loop is
// taken as 0). Safe to call from any thread; this is how work done off a
// loop (disk syncs) reports back to the loop that asked for it.
void connPostTo(int loop, void (*fn)(void *arg), void *arg);
// connPostTo(0, fn, arg).
void connPost(void (*fn)(void *arg), void *arg);
// Runs fn(arg) on every loop in turn, 0 first, each between its callbacks,
// and returns when the last has run; the calling loop runs its turn itself.
// Called from a loop while every loop runs (the loops never wait for each
// other otherwise, so the wait cannot close a cycle).
void connRunOnEachLoop(void (*fn)(void *arg), void *arg);
// hold != 0: make no further read callbacks for the connection until it is
// released with hold == 0 (bytes already received wait in the service).
void connHold(ConnHandle conn, int hold);
// cork != 0: what the program sends waits, unwritten, until it uncorks the
// connection (cork == 0), so that the replies to a pipelined group leave in
// one send although one of them waited for the disk. Only while the
// connection is open: once its end is asked for, or the peer's input has
// ended, output goes out as always; nor does more than the high-water mark
// of connOutputFull wait.
void connCork(ConnHandle conn, int cork);
// Non-zero while more of the connection's output waits to be written than
// the service lets pile up before it stops reading (its high-water mark):
// the program should then stop working through what it has received. Such
// an answer also asks for the drain call: no more bytes are read for the
// connection until the service has made a read callback with an empty chunk
// (length 0), which it does once the output has drained to the mark and
// the connection is not held. In it the program goes on where it stopped,
// and may stop again. The drain call is no activity of the peer
// (connLastActivity stays as it was). An end asked for before it
// (connTerminate) waits for it, and what the drain call sends still goes
// out; once the work that asked for the end has returned without waiting
// for a drain call, the answer asks for none.
int connOutputFull(ConnHandle conn);
// The clock (clockNow) when the connection last received bytes, or when it
// was accepted.
time_t connLastActivity(ConnHandle conn);
// Non-zero when serving this (just accepted) connection would eat into the
// descriptors the service keeps in reserve for the program's files: the
// descriptor limit leaves no room for it. The program should refuse it.
int connDescriptorsShort(ConnHandle conn);

// TLS on a connection (STARTTLS). connSetTls hands the service its server
// context (owned by the caller, alive while the service runs; null: none).
// connTlsAvailable: non-zero when the service holds one, so that
// connStartTls can succeed.
void connSetTls(TlsContext *context);
int connTlsAvailable();
// Turns the connection to TLS: what the program has sent so far goes out in
// the clear, everything received and not yet handed to the program, and
// whatever arrives before the handshake, is thrown away, and the server's
// handshake runs (at most 60 seconds; a failure ends the connection and is
// logged with the peer and the cause). Read callbacks then carry what the
// client sent inside TLS, and sends are encrypted. 0, or -1 when TLS is not
// available or the connection is already in TLS (or turning to it).
int connStartTls(ConnHandle conn);
// For a connection in TLS (once the handshake has begun): the protocol
// version and the cipher, as "TLSv1.3" and "TLS_AES_128_GCM_SHA256"; null
// otherwise. Valid until the connection's free callback has returned.
const char *connTlsVersion(ConnHandle conn);
const char *connTlsCipher(ConnHandle conn);

#endif
