// tests/fakes/fake_conn.h — a stand-in connection service for unit tests.
//
// Replaces platform/conn at link time. Each connection is a FakeConn whose
// address is the ConnHandle; what the program sends is appended to `sent`,
// connTerminate sets `terminated`. Signal and posted work is recorded, not
// run, unless a test runs it with fakeRunPosted().
#ifndef BERTHD_TESTS_FAKE_CONN_H
#define BERTHD_TESTS_FAKE_CONN_H

#include <string>
#include <vector>

#include "platform/conn/conn.h"

struct FakeConn {
  std::string sent;
  bool terminated = false;
  bool held = false;
  time_t lastActivity = 0;
};

struct FakeListener {
  std::string service;
  int backlog = 0;
  ConnNewFunc newFunc = nullptr;
  ConnReadFunc readFunc = nullptr;
  ConnFreeFunc freeFunc = nullptr;
};

extern FakeListener fakeListener;                     // the last connNewListener
extern std::vector<std::pair<int, ConnSignalFunc>> fakeSignals;
extern int fakeInitLevel;
extern ConnLogFunc fakeLogFunc;

// Runs and forgets the work given to connPost so far.
void fakeRunPosted();
// Sends `text` through the session's read callback as one chunk (a writable,
// NUL-terminated copy), as the real service does.
void fakeDeliver(ConnHandle conn, void *session, const std::string &text);

#endif
