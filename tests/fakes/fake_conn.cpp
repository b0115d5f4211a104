// tests/fakes/fake_conn.cpp — the stand-in connection service (see the header).
#include "tests/fakes/fake_conn.h"

#include "platform/conn/conn_probe.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

// Registration calls store their arguments in these globals, and per-connection calls cast the
// handle to a FakeConn and read or set its fields, so a test can inspect both without any network.
// Posted work is different: it goes through one mutex-guarded queue that connPost fills from any
// thread. fakeWaitPosted waits on that queue, fakeRunPosted empties it in the caller's thread, and
// fakeRunPostedUntil alternates the two until a condition holds. The other state has no lock.
FakeListener fakeListener;
std::vector<std::pair<int, ConnSignalFunc>> fakeSignals;
std::vector<FakeFault> fakeFaults;
int fakeInitLevel = -1;
ConnLogFunc fakeLogFunc = nullptr;
bool fakeTlsAvailable = false;

namespace {
// connPost may be called from other threads (the spool's worker threads,
// the agents' reaper), also while the process exits: the queue is never
// destroyed, so a late post never meets a torn-down mutex or vector.
struct PostQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::pair<void (*)(void *), void *>> work;
};

// The function-local static is built once even when several threads make the first call together.
PostQueue &postQueue() {
  static PostQueue *queue = new PostQueue;
  return *queue;
}
}  // namespace

int connInit(int traceLevel) {
  fakeInitLevel = traceLevel;
  return 0;
}

int connSetLogFunc(ConnLogFunc log) {
  fakeLogFunc = log;
  return 0;
}

void connSetOutOfMemory(void (*)()) {}  // the fake runs no loop of its own

void *connNewListener(const char *service, int backlog, ConnNewFunc newFunc,
                      ConnReadFunc readFunc, ConnFreeFunc freeFunc, void *) {
  // A null service is stored as an empty string. Another call overwrites the same global, so
  // earlier handles then show the newest listener.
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

int connOnFault(int signo, ConnSignalFunc handler, ConnSignalFunc onFault) {
  fakeFaults.push_back({signo, handler, onFault});
  return 0;
}

// One loop: the test's thread stands for loop 0, and every post reaches it.
int connSetLoops(int) { return 1; }
int connLoopCount() { return 1; }
int connCurrentLoop() { return 0; }
int connLoopOf(ConnHandle) { return 0; }

// Runs fn at once in the calling thread, without passing through the queue.
void connRunOnEachLoop(void (*fn)(void *), void *arg) { fn(arg); }

void connPostTo(int, void (*fn)(void *), void *arg) { connPost(fn, arg); }

void connPost(void (*fn)(void *), void *arg) {
  PostQueue &q = postQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.work.emplace_back(fn, arg);
  q.ready.notify_all();
}

void connHold(ConnHandle conn, int hold) {
  static_cast<FakeConn *>(conn)->held = hold != 0;
}

void connCork(ConnHandle conn, int cork) {
  static_cast<FakeConn *>(conn)->corked = cork != 0;
}

int connOutputFull(ConnHandle conn) {
  FakeConn *c = static_cast<FakeConn *>(conn);
  // The limit itself still fits: with outputLimit 10, 10 bytes answer 0 and 11 answer 1.
  // drainWanted is not cleared here once set.
  if (c->outputLimit == 0 || c->sent.size() <= c->outputLimit) return 0;
  c->drainWanted = true;
  return 1;
}

time_t connLastActivity(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->lastActivity;
}

// What the test has not taken of `sent` is what the client has not read.
size_t connPendingOutput(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->sent.size();
}

int connDescriptorsShort(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->descriptorsShort ? 1 : 0;
}

void fakeRunPosted() {
  std::vector<std::pair<void (*)(void *), void *>> work;
  {
    PostQueue &q = postQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    work = std::move(q.work);
    q.work.clear();
  }
  // The lock is released before this loop, so a callback may call connPost without deadlock. What
  // it posts stays queued for the next run.
  for (auto &[fn, arg] : work) fn(arg);
}

// done() is tested before the clock, so a condition that already holds succeeds even with a
// timeout of 0. The deadline is fixed once, so each wait gets only the time left: after 3000 of
// 5000 ms, at most 2000.
bool fakeRunPostedUntil(bool (*done)(), int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fakeWaitPosted(static_cast<int>(left.count())))
      return false;
    fakeRunPosted();
  }
  return true;
}

bool fakeWaitPosted(int timeoutMs) {
  PostQueue &q = postQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  // The predicate covers work posted before the wait began and spurious wakeups. The work stays
  // queued.
  return q.ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&q] { return !q.work.empty(); });
}

void fakeDeliver(ConnHandle conn, void *session, const std::string &text) {
  std::vector<char> chunk(text.begin(), text.end());
  chunk.push_back('\0');
  // The length leaves out the added NUL: "abc" passes 3, and "" passes 0 with a valid pointer. A
  // listener must be registered first.
  fakeListener.readFunc(conn, session, chunk.data(), static_cast<int>(text.size()));
}

void connSetTls(TlsContext *context) { fakeTlsAvailable = context != nullptr; }

int connTlsAvailable() { return fakeTlsAvailable ? 1 : 0; }

int connStartTls(ConnHandle conn) {
  FakeConn *c = static_cast<FakeConn *>(conn);
  // A second start on the same connection fails too, which keeps sentBeforeTls at its first value.
  if (!fakeTlsAvailable || c->tlsStarted) return -1;
  c->tlsStarted = true;
  c->sentBeforeTls = c->sent.size();
  return 0;
}

const char *connTlsVersion(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->tlsStarted ? "TLSv1.3" : nullptr;
}

const char *connTlsCipher(ConnHandle conn) {
  return static_cast<FakeConn *>(conn)->tlsStarted ? "TLS_AES_256_GCM_SHA384" : nullptr;
}
