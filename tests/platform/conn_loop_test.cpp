// tests/platform/conn_loop_test.cpp — the connection service's loop and
// listener: signals and posted work run on the loop thread, listener set-up
// failures, and accepting when the process is out of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn/conn.h"
#include "platform/conn/conn_probe.h"
#include "tests/platform/conn_harness.h"

using connharness::Client;
using connharness::listenHere;
using connharness::runLoop;
using connharness::socketsTowards;

namespace {

std::thread::id loopThread;
std::vector<std::string> logged;
std::atomic<size_t> logCount{0};  // read by client threads while the loop runs
int signalCalls;
int signalCallsSeenByPoster;
std::vector<std::thread::id> signalThreads;
std::vector<int> postedOrder;
std::vector<std::thread::id> postedThreads;
std::atomic<int> frees{0};

int recordLog(const char *text) {
  logged.emplace_back(text);
  logCount++;
  return 0;
}

class ConnLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loopThread = std::this_thread::get_id();
    logged.clear();
    logCount = 0;
    signalCalls = 0;
    signalCallsSeenByPoster = -1;
    signalThreads.clear();
    postedOrder.clear();
    postedThreads.clear();
    frees = 0;
    connInit(0);
    connSetLogFunc(recordLog);
  }
  void TearDown() override { unsetenv("BERTHD_LISTEN"); }
};

void onUsr1(int signo) {
  EXPECT_EQ(signo, SIGUSR1);
  signalThreads.push_back(std::this_thread::get_id());
  // The wait is re-armed: a second signal comes back too.
  if (++signalCalls == 1) {
    raise(SIGUSR1);
  } else {
    connStop();
  }
}

// Raises the signal from inside a callback: its handler must wait until
// this callback has returned.
void raiseFromCallback(void *) {
  raise(SIGUSR1);
  signalCallsSeenByPoster = signalCalls;
}

TEST_F(ConnLoop, SignalHandlerRunsOnTheLoopBetweenCallbacks) {
  EXPECT_EQ(connOnSignal(SIGUSR1, onUsr1), 0);
  EXPECT_EQ(connOnSignal(SIGKILL, onUsr1), -1);
  EXPECT_EQ(connOnSignal(0, onUsr1), -1);
  connPost(raiseFromCallback, nullptr);
  runLoop([] {});
  EXPECT_EQ(signalCallsSeenByPoster, 0);
  EXPECT_EQ(signalCalls, 2);
  EXPECT_EQ(signalThreads, std::vector<std::thread::id>(2, loopThread));
}

void onSentIll(int signo) {
  EXPECT_EQ(signo, SIGILL);
  signalThreads.push_back(std::this_thread::get_id());
  signalCalls++;
  connStop();
}

[[noreturn]] void onIllFault(int) {
  const char said[] = "fault function ran\n";
  (void)!write(STDERR_FILENO, said, sizeof said - 1);
  _exit(3);
}

// A fault signal sent with kill waits for the loop like any other; one that
// the instruction raised runs the fault function at once, in the handler.
TEST_F(ConnLoop, FaultSignalWaitsForTheLoopOnlyWhenItWasSent) {
  EXPECT_EQ(connOnFault(SIGILL, onSentIll, onIllFault), 0);
  connPost(
      [](void *) {
        kill(getpid(), SIGILL);
        signalCallsSeenByPoster = signalCalls;
      },
      nullptr);
  runLoop([] {});
  EXPECT_EQ(signalCallsSeenByPoster, 0);
  EXPECT_EQ(signalCalls, 1);
  EXPECT_EQ(signalThreads, std::vector<std::thread::id>(1, loopThread));
  EXPECT_EXIT(__builtin_trap(), testing::ExitedWithCode(3), "fault function ran");
}

[[noreturn]] void memoryGone() {
  fprintf(stderr, "out of memory answered\n");
  _exit(3);
}

// Memory that runs out in work on a loop is answered once, by the program's
// handler, on that loop: the work is not carried on past it.
TEST_F(ConnLoop, MemoryRunningOutInWorkGetsTheProgramsAnswer) {
  EXPECT_EXIT(
      {
        connSetOutOfMemory(memoryGone);
        connPost([](void *) { throw std::bad_alloc(); }, nullptr);
        (void)connMainLoop();
        _exit(0);
      },
      testing::ExitedWithCode(3), "out of memory answered");
}

void recordPosted(void *arg) {
  postedOrder.push_back(*static_cast<int *>(arg));
  postedThreads.push_back(std::this_thread::get_id());
  if (postedOrder.size() == 3) connStop();
}

TEST_F(ConnLoop, PostFromAnotherThreadRunsOnTheLoopInOrder) {
  static int values[] = {1, 2, 3};
  runLoop([] {
    for (int &v : values) connPost(recordPosted, &v);
  });
  EXPECT_EQ(postedOrder, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(postedThreads, std::vector<std::thread::id>(3, loopThread));
}

void *acceptNothing(ConnHandle, void *, PeerInfo *) { return nullptr; }
void readNothing(ConnHandle, void *, char *, int) {}
void freeNothing(void *) {}

TEST_F(ConnLoop, ListenerThatCannotListenIsNullAndLogged) {
  // A port that is taken: a listener on it already.
  int busyPort = connharness::freePort("127.0.0.1");
  ASSERT_GT(busyPort, 0);
  std::string busy = "127.0.0.1:" + std::to_string(busyPort);
  setenv("BERTHD_LISTEN", busy.c_str(), 1);
  ASSERT_NE(connNewListener("smtp", 10, acceptNothing, readNothing, freeNothing, nullptr),
            nullptr);
  struct Case {
    const char *listen;  // null: unset
    const char *service;
  };
  const Case cases[] = {
      {busy.c_str(), "smtp"},
      {"127.0.0.1", "smtp"},  // no port
      {"127.0.0.1:", "smtp"},
      {"127.0.0.1:smtp", "smtp"},
      {"127.0.0.1:70000", "smtp"},
      {"localhost:2525", "smtp"},  // names are never looked up
      {"[::1:2525", "smtp"},
      {"[::1]2525", "smtp"},
      {nullptr, "no-such-service-here"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.listen ? c.listen : "(unset)");
    if (c.listen) {
      setenv("BERTHD_LISTEN", c.listen, 1);
    } else {
      unsetenv("BERTHD_LISTEN");
    }
    logged.clear();
    EXPECT_EQ(
        connNewListener(c.service, 10, acceptNothing, readNothing, freeNothing, nullptr),
        nullptr);
    EXPECT_EQ(logged.size(), 1u);
  }
}

void *greet(ConnHandle conn, void *, PeerInfo *) {
  connSend(conn, "220 ready\r\n");
  static int session;
  return &session;
}

void freeAndStop(void *) {
  frees++;
  connStop();
}

double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(ConnLoop, OutOfDescriptorsPausesAcceptingQuietlyAndRecovers) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, greet, readNothing, freeAndStop, nullptr),
            nullptr);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string greeting;
  double cpuWhilePaused = -1;
  size_t loggedWhilePaused = 0;
  runLoop([&] {
    // The client's socket exists before the limit goes down; then no
    // descriptor is left for the service to accept with. The loop has
    // turned by then: what it does the first time may need a descriptor
    // (the sanitizers' first check of a call through a vtable does).
    Client client("127.0.0.1", port, 0, false);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(connharness::drainLoop());
    int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_TRUE(client.connectToServer());
    // The connection waits in the listen queue. Once the first failure is
    // logged, kPausedWindow gives the service three of its 100 ms retries,
    // in which it may neither spin nor log again.
    constexpr auto kPausedWindow = std::chrono::milliseconds(300);
    EXPECT_TRUE(waitUntil([] { return logCount > 0; }));
    double before = cpuSeconds();
    std::this_thread::sleep_for(kPausedWindow);
    cpuWhilePaused = cpuSeconds() - before;
    loggedWhilePaused = logCount;
    setrlimit(RLIMIT_NOFILE, &saved);
    greeting = client.recvSome();
  });
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(loggedWhilePaused, 1u) << "accept failures are logged once";
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("accept failed"), std::string::npos) << logged[0];
  EXPECT_LT(cpuWhilePaused, 0.2) << "the service spins while out of descriptors";
  EXPECT_EQ(greeting, "220 ready\r\n");
  EXPECT_EQ(frees, 1);
}

TEST(ConnDescriptors, InitRaisesTheSoftLimitToTheHardOne) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  connInit(0);
  rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// What connDescriptorsShort said for each accepted connection.
std::vector<int> shortAtAccept;

void *noteShort(ConnHandle conn, void *, PeerInfo *) {
  shortAtAccept.push_back(connDescriptorsShort(conn));
  connSend(conn, "220 ready\r\n");
  static int session;
  return &session;
}

void readAndEnd(ConnHandle conn, void *, char *, int) { connTerminate(conn); }

// A limit that leaves the reserve no room beyond the accepted socket's own
// number makes every connection short; the normal limit leaves room. A
// short one's socket does not linger after its end, so as to give its
// descriptor back at once.
TEST_F(ConnLoop, ConnectionsThatWouldEatTheReserveAreShort) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, noteShort, readAndEnd, freeAndStop, nullptr),
            nullptr);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  shortAtAccept.clear();
  std::vector<int> lingering;
  for (rlim_t soft : {saved.rlim_cur, rlim_t{64 + 4}}) {
    rlimit limit = saved;
    limit.rlim_cur = soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    connReadDescriptorLimit();
    runLoop([&] {
      Client client("127.0.0.1", port);
      ASSERT_TRUE(client.ok());
      client.recvSome();
      client.send("QUIT\r\n");
      client.recvAll();
      lingering.push_back(static_cast<int>(socketsTowards(client.localPort()).size()));
    });
    setrlimit(RLIMIT_NOFILE, &saved);
    connReadDescriptorLimit();
  }
  EXPECT_EQ(shortAtAccept, (std::vector<int>{0, 1}));
  EXPECT_EQ(lingering, (std::vector<int>{1, 0}));
}

}  // namespace

namespace {

// What the callbacks of the several-loop test saw, per connection in the
// order accepted; each entry is written on its connection's loop.
struct LoopSeen {
  int loopAtAccept = -1;
  int loopOfHandle = -1;
  std::thread::id acceptThread;
  std::thread::id readThread;
  std::thread::id postedThread;
  int postedLoop = -1;
  int sendFromLoop0 = 0;  // connSend with this handle from loop 0's thread
  ConnHandle conn = nullptr;
};
LoopSeen loopSeen[5];
std::atomic<int> accepted{0};
std::vector<int> eachLoopOrder;
std::mutex eachLoopMutex;

void *acceptOnLoop(ConnHandle conn, void *, PeerInfo *) {
  LoopSeen &s = loopSeen[accepted++];
  s.loopAtAccept = connCurrentLoop();
  s.loopOfHandle = connLoopOf(conn);
  s.acceptThread = std::this_thread::get_id();
  s.conn = conn;
  connSend(conn, "220 ready\r\n");
  return &s;
}

// The work's report, on the connection's loop: the reply, the end, the
// release of the hold.
void notePosted(void *arg) {
  auto *s = static_cast<LoopSeen *>(arg);
  s->postedThread = std::this_thread::get_id();
  s->postedLoop = connCurrentLoop();
  char reply[32];
  snprintf(reply, sizeof reply, "250 loop %d\r\n", s->postedLoop);
  connSend(s->conn, reply);
  connTerminate(s->conn);
  connHold(s->conn, 0);
}

void tryForeignSend(void *arg) {
  auto *conn = static_cast<ConnHandle *>(arg);
  loopSeen[2].sendFromLoop0 = connSend(*conn, "from elsewhere\r\n");
  delete conn;
}

// Holds the connection and hands work to a thread off the loops, which
// reports back to this connection's loop; lets loop 0 try the handle.
void readOnLoop(ConnHandle conn, void *session, char *, int length) {
  if (length == 0) return;
  auto *s = static_cast<LoopSeen *>(session);
  s->readThread = std::this_thread::get_id();
  connHold(conn, 1);
  int back = connCurrentLoop();
  std::thread([back, s] { connPostTo(back, notePosted, s); }).detach();
  if (s == &loopSeen[2]) connPost(tryForeignSend, new ConnHandle(conn));
}

void noteLoop(void *) {
  std::lock_guard<std::mutex> lock(eachLoopMutex);
  eachLoopOrder.push_back(connCurrentLoop());
}

void stopAll(void *) { connStop(); }

void freeAfterFive(void *) {
  if (++frees < 5) return;
  connRunOnEachLoop(noteLoop, nullptr);
  connPost(stopAll, nullptr);
}

}  // namespace

// Three loops: a lone client stays on loop 0, clients at once go to the
// loop that serves the fewest; each connection's callbacks
// and the work posted back to its loop run on that loop's own thread; a
// handle means nothing to another loop; connRunOnEachLoop visits every loop
// in order.
TEST_F(ConnLoop, SeveralLoopsShareTheConnectionsInTurn) {
  ASSERT_EQ(connSetLoops(3), 3);
  EXPECT_EQ(connSetLoops(99), 16);
  ASSERT_EQ(connSetLoops(3), 3);
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, acceptOnLoop, readOnLoop, freeAfterFive, nullptr),
            nullptr);
  std::vector<std::string> replies;
  runLoop([&] {
    // A lone client, served and gone, leaves every loop free: the next one
    // stays on loop 0 as well.
    {
      Client lone("127.0.0.1", port);
      ASSERT_TRUE(lone.ok());
      lone.recvSome();
      lone.send("HELO\r\n");
      EXPECT_EQ(lone.recvAll(), "250 loop 0\r\n");
    }
    // Clients at once spread: each goes to the loop that serves the fewest.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<Client>("127.0.0.1", port));
      ASSERT_TRUE(clients.back()->ok());
      clients.back()->recvSome();
    }
    for (auto &client : clients) {
      client->send("HELO\r\n");
      replies.push_back(client->recvAll());
    }
  });
  EXPECT_EQ(replies, (std::vector<std::string>{"250 loop 0\r\n", "250 loop 1\r\n",
                                               "250 loop 2\r\n", "250 loop 0\r\n"}));
  for (int i = 0; i < 5; ++i) {
    const LoopSeen &s = loopSeen[i];
    int loop = i == 0 ? 0 : (i - 1) % 3;
    EXPECT_EQ(s.loopAtAccept, loop) << i;
    EXPECT_EQ(s.loopOfHandle, loop) << i;
    EXPECT_EQ(s.readThread, s.acceptThread) << i;
    EXPECT_EQ(s.postedThread, s.acceptThread) << i;
    EXPECT_EQ(s.postedLoop, loop) << i;
    EXPECT_EQ(s.acceptThread == loopThread, loop == 0) << i;
  }
  EXPECT_NE(loopSeen[2].acceptThread, loopSeen[3].acceptThread);
  EXPECT_EQ(loopSeen[2].sendFromLoop0, -1);
  EXPECT_EQ(eachLoopOrder, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(connLiveCount(), 0u);
}
