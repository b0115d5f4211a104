// tests/fakes/fake_conn.cpp — the stand-in connection service (see the header).
#include "tests/fakes/fake_conn.h"

#include <functional>
#include <utility>

FakeListener fakeListener;
std::vector<std::pair<int, ConnSignalFunc>> fakeSignals;
int fakeInitLevel = -1;
ConnLogFunc fakeLogFunc = nullptr;

namespace {
std::vector<std::pair<void (*)(void *), void *>> posted;
}

int connInit(int traceLevel) {
  fakeInitLevel = traceLevel;
  return 0;
}

int connSetLogFunc(ConnLogFunc log) {
  fakeLogFunc = log;
  return 0;
}

void *connNewListener(const char *service, int backlog, ConnNewFunc newFunc,
                      ConnReadFunc readFunc, ConnFreeFunc freeFunc, void *) {
  fakeListener = {service ? service : "", backlog, newFunc, readFunc, freeFunc};
  return &fakeListener;
}

int connSend(ConnHandle conn, const char *text) {
  static_cast<FakeConn *>(conn)->sent += text;
  return 0;
}

int connTerminate(ConnHandle conn) {
  static_cast<FakeConn *>(conn)->terminated = true;
  return 0;
}

int connMainLoop() { return 0; }
void connStop() {}

int connOnSignal(int signo, ConnSignalFunc handler) {
  fakeSignals.emplace_back(signo, handler);
  return 0;
}

void connPost(void (*fn)(void *), void *arg) { posted.emplace_back(fn, arg); }

void connHold(ConnHandle conn, int hold) {
  static_cast<FakeConn *>(conn)->held = hold != 0;
}

time_t connLastActivity(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->lastActivity;
}

void fakeRunPosted() {
  auto work = std::move(posted);
  posted.clear();
  for (auto &[fn, arg] : work) fn(arg);
}

void fakeDeliver(ConnHandle conn, void *session, const std::string &text) {
  std::vector<char> chunk(text.begin(), text.end());
  chunk.push_back('\0');
  fakeListener.readFunc(conn, session, chunk.data(), static_cast<int>(text.size()));
}
