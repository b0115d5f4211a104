// tests/fakes/fake_conn.h — a stand-in connection service for unit tests.
//
// Replaces platform/conn at link time. Each connection is a FakeConn whose
// address is the ConnHandle; what the program sends is appended to `sent`,
// connTerminate sets `terminated`. With `outputLimit` set, connOutputFull
// answers that the output is full while `sent` holds more than that, and
// sets `drainWanted`: a test that empties `sent` makes the drain call with
// fakeDeliver(conn, session, ""). Signal and posted work is recorded, not
// run, unless a test runs it with fakeRunPosted(); connPost may be called
// from any thread, and fakeWaitPosted() waits for it. There is one loop,
// loop 0, which is the test's thread.
#ifndef BERTHD_TESTS_FAKE_CONN_H
#define BERTHD_TESTS_FAKE_CONN_H

#include <string>
#include <vector>

#include "platform/conn/conn.h"

struct FakeConn {
  std::string sent;
  bool terminated = false;
  bool held = false;
  bool corked = false;  // connCork's last word
  bool descriptorsShort = false;  // what connDescriptorsShort answers
  size_t outputLimit = 0;         // 0: connOutputFull never says full
  bool drainWanted = false;       // connOutputFull said full
  time_t lastActivity = 0;
  bool tlsStarted = false;  // connStartTls was called
  size_t sentBeforeTls = 0;  // how much of `sent` came before it
};

struct FakeListener {
  std::string service;
  int backlog = 0;
  ConnNewFunc newFunc = nullptr;
  ConnReadFunc readFunc = nullptr;
  ConnFreeFunc freeFunc = nullptr;
};

extern FakeListener fakeListener;  // the last connNewListener
struct FakeFault {
  int signo;
  ConnSignalFunc handler;  // when the signal was sent
  ConnSignalFunc onFault;  // when an instruction raised it
};

extern std::vector<std::pair<int, ConnSignalFunc>> fakeSignals;  // connOnSignal
extern std::vector<FakeFault> fakeFaults;                        // connOnFault
extern int fakeInitLevel;
// What connTlsAvailable answers.
extern bool fakeTlsAvailable;
extern ConnLogFunc fakeLogFunc;

// Runs and forgets the work given to connPost so far (in the calling thread,
// which stands for the service's loop).
void fakeRunPosted();
// Waits up to timeoutMs for work given to connPost from any thread; true when
// some is there to run.
bool fakeWaitPosted(int timeoutMs);
// Waits for posted work and runs it until done() holds (for instance until
// the spool's threads have handed all their work back); false after timeoutMs.
bool fakeRunPostedUntil(bool (*done)(), int timeoutMs = 5000);
// Sends `text` through the session's read callback as one chunk (a writable,
// NUL-terminated copy), as the real service does.
void fakeDeliver(ConnHandle conn, void *session, const std::string &text);

#endif
