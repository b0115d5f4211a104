// tests/platform/conn_io_test.cpp — the connection service's data path over
// loopback: greeting and peer details, chunks, coalesced output, ending from
// inside a callback, the peer's end, refusal, IPv6, holding, back-pressure
// and the drain call.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/conn/conn.h"
#include "platform/conn/conn_probe.h"
#include "tests/platform/conn_harness.h"

using connharness::Client;
using connharness::drainLoop;
using connharness::listenHere;
using connharness::runLoop;
using connharness::ServiceSocket;

namespace {

// What the callbacks saw. The loop thread writes it; the client thread only
// reads the atomics while the loop runs.
struct Seen {
  ConnHandle conn = nullptr;
  std::string machine, detail;
  std::vector<std::string> chunks;
  std::atomic<int> reads{0};
  std::atomic<int> frees{0};
  bool chunksTerminated = true;  // every chunk had chunk[length] == NUL
  bool sessionPassedBack = true;
  bool freedDuringRead = false;
  bool inRead = false;
  time_t acceptActivity = 0;
  int acceptedInheritable = -1;  // sockets of the service without FD_CLOEXEC
  std::vector<time_t> readActivity;
  std::vector<size_t> heldAfterSends;  // output held since the callback began
  size_t maxPending = 0;
  int sendAfterTerminate = 0;
  int stateAfterTerminate = 0;  // written by the callback after connTerminate
};

Seen *seen;
int session;  // the session pointer the callbacks hand out
std::atomic<time_t> fakeNow{0};
int listenPort;  // set: the new callback checks the service's sockets on it

time_t fakeClock() { return fakeNow.load(); }

class ConnIo : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = new Seen;
    listenPort = 0;
    connInit(0);
    connSetLogFunc(nullptr);
    clockSet(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(connLiveCount(), 0u) << "a connection was never freed";
    clockSet(nullptr);
    unsetenv("BERTHD_LISTEN");
    delete seen;
  }
};

// Counts this process's IPv4 sockets on `port` (the listener and the
// accepted connection) that a started program would inherit.
int inheritableSocketsOn(int port) {
  int count = 0;
  for (int fd = 0; fd < 1024; fd++) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) count++;
  }
  return count;
}

void *acceptWithGreeting(ConnHandle conn, void *word, PeerInfo *peer) {
  EXPECT_EQ(word, nullptr);
  if (listenPort > 0) seen->acceptedInheritable = inheritableSocketsOn(listenPort);
  seen->conn = conn;
  seen->machine = peer->machine;
  seen->detail = peer->detail;
  seen->acceptActivity = connLastActivity(conn);
  connSend(conn, "220 ready\r\n");
  return &session;
}

// Records a chunk with what the callback could check about it.
void recordChunk(ConnHandle conn, void *s, char *chunk, int length) {
  seen->inRead = true;
  seen->reads++;
  seen->chunks.emplace_back(chunk, static_cast<size_t>(length));
  if (chunk[length] != '\0' || strlen(chunk) != static_cast<size_t>(length)) {
    seen->chunksTerminated = false;
  }
  if (s != &session) seen->sessionPassedBack = false;
  seen->readActivity.push_back(connLastActivity(conn));
}

void stopLoop(void *) { connStop(); }

// Stops the loop once the work already posted has run, which a test may be
// waiting for.
void freeAndStop(void *s) {
  if (s != &session) seen->sessionPassedBack = false;
  if (seen->inRead) seen->freedDuringRead = true;
  seen->frees++;
  connPost(stopLoop, nullptr);
}

// Sends a reply in three pieces, noting after each how much more output
// the service holds than when the callback began (an earlier reply may not
// have been counted off yet): one that wrote each piece at once would hold
// none of them.
void replyInPieces(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  const size_t before = connPendingOutput(conn);
  for (const char *piece : {"250 a", " b", " c\r\n"}) {
    connSend(conn, piece);
    seen->heldAfterSends.push_back(connPendingOutput(conn) - before);
  }
  seen->inRead = false;
}

TEST_F(ConnIo, GreetsGivesPeerAndChunksAndSendsPiecesTogether) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  listenPort = port;
  clockSet(fakeClock);
  fakeNow = 1000;
  ASSERT_NE(connNewListener("smtp", 10, acceptWithGreeting, replyInPieces, freeAndStop,
                            nullptr),
            nullptr);
  std::string greeting, reply1, reply2;
  int clientPort = -1;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    clientPort = client.localPort();
    greeting = client.recvSome();
    fakeNow = 2000;
    // A long chunk, then a short one: the short one must be cut by a NUL
    // where the long one's bytes still lie in the service's buffer.
    client.send("HELO a.long.client.name\r\n");
    reply1 = client.recvSome();
    fakeNow = 3000;
    client.send("Q\n");
    reply2 = client.recvSome();
  });
  EXPECT_EQ(greeting, "220 ready\r\n");
  // Three sends in one callback are held until it returns, then leave in
  // one write, taken by one receive.
  EXPECT_EQ(seen->heldAfterSends, (std::vector<size_t>{5, 7, 11, 5, 7, 11}));
  EXPECT_EQ(reply1, "250 a b c\r\n");
  EXPECT_EQ(reply2, "250 a b c\r\n");
  EXPECT_EQ(seen->machine, "127.0.0.1");
  EXPECT_EQ(seen->detail, std::to_string(clientPort));
  EXPECT_EQ(seen->chunks,
            (std::vector<std::string>{"HELO a.long.client.name\r\n", "Q\n"}));
  EXPECT_TRUE(seen->chunksTerminated);
  EXPECT_TRUE(seen->sessionPassedBack);
  EXPECT_EQ(seen->acceptActivity, 1000);
  // Delivery agents started by the program must not hold connections open.
  EXPECT_EQ(seen->acceptedInheritable, 0);
  EXPECT_EQ(seen->readActivity, (std::vector<time_t>{2000, 3000}));
  EXPECT_EQ(seen->frees, 1);
}

void quitInCallback(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  connSend(conn, "221 bye\r\n");
  connTerminate(conn);
  // Replies to the rest of the chunk still go out before the end.
  seen->sendAfterTerminate = connSend(conn, "503 after\r\n");
  // The session goes on using its record after asking for the end.
  static_cast<int *>(s)[0] = 6;
  seen->stateAfterTerminate = *static_cast<int *>(s);
  seen->inRead = false;
}

void freeOnly(void *s) {
  if (seen->inRead) seen->freedDuringRead = true;
  if (s != &session) seen->sessionPassedBack = false;
  seen->frees++;
}

TEST_F(ConnIo, TerminateInsideReadFlushesThenFreesOnceAfterTheCallback) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(
      connNewListener("smtp", 10, acceptWithGreeting, quitInCallback, freeOnly, nullptr),
      nullptr);
  std::string got;
  bool clean = false;
  int freesAtEof = -1;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.send("QUIT\r\nNOOP\r\n");
    got = client.recvAll(&clean);
    // Only the sending side is shut: the socket lingers, reading.
    ServiceSocket service(client.localPort());
    EXPECT_TRUE(service.found());
    // The free follows the shutdown that the client has just seen.
    waitUntil([] { return seen->frees != 0; });
    freesAtEof = seen->frees;
    // Input after the end is read and thrown away, never handed over: the
    // lingering socket reads it, then the client's end, and closes.
    client.send("MORE\r\n");
    client.closeNow();
    EXPECT_TRUE(waitUntil([&] { return !service.open(); }))
        << "the lingering socket was never closed";
    connStop();
  });
  EXPECT_EQ(got, "220 ready\r\n221 bye\r\n503 after\r\n");
  EXPECT_TRUE(clean) << "the connection was reset instead of closed";
  EXPECT_EQ(seen->chunks, (std::vector<std::string>{"QUIT\r\nNOOP\r\n"}));
  EXPECT_EQ(seen->sendAfterTerminate, 0);
  EXPECT_EQ(seen->stateAfterTerminate, 6);
  EXPECT_FALSE(seen->freedDuringRead);
  EXPECT_EQ(freesAtEof, 1) << "the session is freed once the output is out";
  EXPECT_EQ(seen->frees, 1);
}

// Answers every chunk with a large reply, so that the service keeps writing
// into a peer that has gone.
void floodReply(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  connSend(conn, std::string(256 * 1024, 'x').c_str());
  seen->inRead = false;
}

TEST_F(ConnIo, PeerEndFreesOnceWithoutSigpipe) {
  // A SIGPIPE would end this process with the default action.
  signal(SIGPIPE, SIG_DFL);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    delete seen;
    seen = new Seen;
    int port = listenHere("127.0.0.1", "127.0.0.1");
    ASSERT_GT(port, 0);
    ASSERT_NE(
        connNewListener("smtp", 10, acceptWithGreeting, floodReply, freeAndStop, nullptr),
        nullptr);
    runLoop([&] {
      Client client("127.0.0.1", port);
      ASSERT_TRUE(client.ok());
      client.recvSome();
      client.send("x\r\n");
      client.closeNow(reset);
    });
    EXPECT_EQ(seen->frees, 1);
    EXPECT_TRUE(seen->sessionPassedBack);
    EXPECT_EQ(connLiveCount(), 0u);
  }
}

// Set by the client once its first line is sent: its local port.
std::atomic<int> sentFrom{0};

void *refuse(ConnHandle conn, void *, PeerInfo *) {
  // The client's first line is waiting unread when the service ends the
  // connection.
  EXPECT_TRUE(waitUntil([] { return sentFrom != 0; }));
  ServiceSocket service(sentFrom);
  EXPECT_TRUE(waitUntil([&] { return service.unread() > 0; }));
  connSend(conn, "421 busy\r\n");
  return nullptr;
}

TEST_F(ConnIo, RefusedConnectionGetsItsReplyAndNoFree) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, refuse, recordChunk, freeOnly, nullptr), nullptr);
  std::string got;
  bool clean = false;
  sentFrom = 0;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.send("HELO client\r\n");
    sentFrom = client.localPort();
    got = client.recvAll(&clean);
    connStop();
  });
  EXPECT_EQ(got, "421 busy\r\n");
  // Unread input must not turn the end into a reset that can lose the reply.
  EXPECT_TRUE(clean);
  EXPECT_EQ(seen->reads, 0);
  EXPECT_EQ(seen->frees, 0);
}

void replyOnce(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  seen->inRead = false;
  connTerminate(conn);
}

TEST_F(ConnIo, Ipv6PeersShowTheirNumericAddress) {
  if (connharness::freePort("::1") < 0) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char *listenHost;
    const char *connectHost;
    const char *machine;
  };
  const Case cases[] = {
      {"[::1]", "::1", "::1"},
      // An IPv4 client of a dual-stack socket is shown as plain IPv4.
      {"[::]", "127.0.0.1", "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.listenHost);
    delete seen;
    seen = new Seen;
    int port = listenHere("::1", c.listenHost);
    ASSERT_GT(port, 0);
    ASSERT_NE(
        connNewListener("smtp", 10, acceptWithGreeting, replyOnce, freeAndStop, nullptr),
        nullptr);
    int clientPort = -1;
    std::string got;
    runLoop([&] {
      Client client(c.connectHost, port);
      ASSERT_TRUE(client.ok());
      clientPort = client.localPort();
      client.send("HI\r\n");
      got = client.recvAll();
    });
    EXPECT_EQ(got, "220 ready\r\n");
    EXPECT_EQ(seen->machine, c.machine);
    EXPECT_EQ(seen->detail, std::to_string(clientPort));
  }
}

// The first chunk holds the connection; later chunks answer what they got.
void holdOnFirst(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  if (seen->reads == 1) {
    connHold(conn, 1);
    connSend(conn, "held\r\n");
  } else {
    connSend(conn, ("got " + std::string(chunk)).c_str());
  }
  seen->inRead = false;
}

int readsAtRelease = -1;

void release(void *) {
  readsAtRelease = seen->reads;
  connHold(seen->conn, 0);
}

TEST_F(ConnIo, HoldStopsDeliveryAndReleaseDeliversWhatWaits) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(
      connNewListener("smtp", 10, acceptWithGreeting, holdOnFirst, freeAndStop, nullptr),
      nullptr);
  std::string held, after;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.recvSome();
    client.send("A\r\n");
    held = client.recvSome();
    // Sent while held, and nothing after it: release alone must deliver it.
    // The loop has had every chance to (wrongly) hand it over before.
    client.send("B\r\n");
    EXPECT_TRUE(drainLoop());
    connPost(release, nullptr);
    after = client.recvSome();
  });
  EXPECT_EQ(held, "held\r\n");
  EXPECT_EQ(readsAtRelease, 1) << "a read callback ran while held";
  EXPECT_EQ(after, "got B\r\n");
  EXPECT_EQ(seen->frees, 1);
}

void holdAndAck(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  connHold(conn, 1);
  connSend(conn, "held\r\n");
  seen->inRead = false;
}

int freesBeforeRelease = -1;

void sendToTheGonePeer(void *) { connSend(seen->conn, "late\r\n"); }
void releaseLater(void *) {
  freesBeforeRelease = seen->frees;
  connHold(seen->conn, 0);
}

TEST_F(ConnIo, FreeWaitsUntilTheHoldIsReleased) {
  signal(SIGPIPE, SIG_DFL);
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(
      connNewListener("smtp", 10, acceptWithGreeting, holdAndAck, freeAndStop, nullptr),
      nullptr);
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.recvSome();
    client.send("DATA\r\n");
    client.recvSome();
    ServiceSocket service(client.localPort());
    EXPECT_TRUE(service.found());
    client.closeNow(true);
    EXPECT_TRUE(waitUntil([&] { return service.state() == TCP_CLOSE; }))
        << "the reset did not reach the service's socket";
    // The write into the reset connection fails while the session is held,
    // and the service closes the socket.
    connPost(sendToTheGonePeer, nullptr);
    EXPECT_TRUE(waitUntil([&] { return !service.open(); }));
    connPost(releaseLater, nullptr);
  });
  EXPECT_EQ(freesBeforeRelease, 0);
  EXPECT_EQ(seen->frees, 1);
}

constexpr size_t kReplyPerChunk = 64 * 1024;

void replyBig(ConnHandle conn, void *s, char *chunk, int length) {
  seen->reads++;
  (void)s;
  (void)chunk;
  (void)length;
  connSend(conn, std::string(kReplyPerChunk, 'y').c_str());
  seen->maxPending = std::max(seen->maxPending, connPendingOutput(conn));
}

TEST_F(ConnIo, PeerThatNeverReadsStopsBeingRead) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(
      connNewListener("smtp", 10, acceptWithGreeting, replyBig, freeAndStop, nullptr),
      nullptr);
  bool stalled = false;
  size_t written = 0;
  int readsAtStall = 0, readsLater = 0, readsAfterDrain = 0;
  runLoop(
      [&] {
        Client client("127.0.0.1", port, 4096);
        ASSERT_TRUE(client.ok());
        // Write without reading until the service stops taking input: the
        // writes then block for good (bounded at 256 MiB in case it never does).
        // No room to write for kStallMs while the service runs means that it
        // has stopped reading.
        constexpr int kStallMs = 300;
        std::string block(16 * 1024, 'z');
        pollfd out{client.fd(), POLLOUT, 0};
        while (written < (256u << 20)) {
          if (poll(&out, 1, kStallMs) == 0) {
            stalled = true;
            break;
          }
          ssize_t n =
              send(client.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) written += static_cast<size_t>(n);
          if (n < 0 && errno != EAGAIN) break;
        }
        readsAtStall = seen->reads;
        EXPECT_TRUE(drainLoop());
        readsLater = seen->reads;
        // Reading the replies lets the service drain its output and read again.
        for (int i = 0; i < 2000 && seen->reads == readsLater; i++) {
          if (client.recvSome().empty()) break;
        }
        readsAfterDrain = seen->reads;
        client.closeNow(true);
      },
      8000);
  EXPECT_TRUE(stalled) << written << " bytes written and still reading";
  EXPECT_EQ(readsLater, readsAtStall);
  EXPECT_GT(readsAfterDrain, readsLater);
  EXPECT_LE(seen->maxPending, 256 * 1024 + kReplyPerChunk);
  EXPECT_EQ(seen->frees, 1);
}

// Answers with far more than the kernel's buffers take, then ends the
// connection: a peer that never reads would keep it for ever.
void replyHugeAndEnd(ConnHandle conn, void *s, char *chunk, int length) {
  replyBig(conn, s, chunk, length);
  for (int i = 0; i < 64; i++) connSend(conn, std::string(kReplyPerChunk, 'y').c_str());
  connTerminate(conn);
}

TEST_F(ConnIo, AnEndWhoseOutputIsNeverTakenClosesInTime) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  connSetEndWriteLimit(200);
  ASSERT_NE(connNewListener("smtp", 10, acceptWithGreeting, replyHugeAndEnd, freeAndStop,
                            nullptr),
            nullptr);
  bool freed = false;
  runLoop(
      [&] {
        Client client("127.0.0.1", port, 4096);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.send("x\r\n"));
        // Never reads: the 4 MiB of replies cannot all be written.
        freed =
            waitUntil([] { return seen->frees == 1; }, std::chrono::milliseconds(5000));
        client.closeNow(true);
      },
      8000);
  connSetEndWriteLimit(60 * 1000);
  EXPECT_TRUE(freed);
  EXPECT_EQ(connLiveCount(), 0u);
}

// A program that stops while its output is full: each chunk is answered
// with more than the kernel's buffers take, so that connOutputFull says so;
// the connection ends after the second. Each drain call goes on with a line
// of its own.
constexpr size_t kAnswer = 16u << 20;
std::atomic<int> drains{0};
std::vector<size_t> pendingAtDrain;
std::string drainReply(int drain) { return "drained " + std::to_string(drain) + "\r\n"; }

void answerUntilFull(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  if (length == 0) {
    pendingAtDrain.push_back(connPendingOutput(conn));
    connSend(conn, drainReply(++drains).c_str());
  } else {
    EXPECT_EQ(connOutputFull(conn), 0);
    connSend(conn, std::string(kAnswer, 'y').c_str());
    EXPECT_NE(connOutputFull(conn), 0);
    if (seen->chunks.back() == "b") connTerminate(conn);  // it waits for the drain
  }
  seen->inRead = false;
}

TEST_F(ConnIo, ProgramThatStopsForTheOutputGoesOnInTheDrainCall) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  clockSet(fakeClock);
  fakeNow = 1000;
  drains = 0;
  pendingAtDrain.clear();
  ASSERT_NE(connNewListener("smtp", 10, acceptWithGreeting, answerUntilFull, freeAndStop,
                            nullptr),
            nullptr);
  std::string got;
  bool clean = false;
  runLoop(
      [&] {
        Client client("127.0.0.1", port, 4096);
        ASSERT_TRUE(client.ok());
        client.send("a");
        // The greeting, then the answer begins: "a" has been read.
        while (got.size() <= 11) {
          std::string piece = client.recvSome();
          if (piece.empty()) break;
          got += piece;
        }
        // Waits behind the answer, which the kernel cannot take all of: read
        // before the drain call, it would come before it.
        client.send("b");
        fakeNow = 3000;
        got += client.recvAll(&clean);
      },
      8000);
  EXPECT_EQ(seen->chunks, (std::vector<std::string>{"a", "", "b", ""}));
  // The drain calls are no activity: "b" was read at 3000, after the first.
  EXPECT_EQ(seen->readActivity, (std::vector<time_t>{1000, 1000, 3000, 3000}));
  for (size_t pending : pendingAtDrain) EXPECT_LE(pending, 256u * 1024);
  // Both answers and both drain lines, in order, then an orderly end.
  ASSERT_GT(got.size(), 11u);
  EXPECT_EQ(got.substr(0, 11), "220 ready\r\n");
  size_t first = got.find(drainReply(1)), second = got.find(drainReply(2));
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(first, 11 + kAnswer);
  EXPECT_EQ(second, first + drainReply(1).size() + kAnswer);
  EXPECT_EQ(got.size(), second + drainReply(2).size());
  EXPECT_EQ(got.find_first_not_of('y', 11), first);
  EXPECT_TRUE(clean);
  EXPECT_EQ(seen->frees, 1);
}

// Posted work that goes on with lines held back (as the end of a message
// does once it is on disk) and meets QUIT: the replies to the lines after it
// still go out, then the end; sends after that work has returned are dropped.
int sendAfterHeldTerminate = 1;
int sendAfterThatWork = 0;

void sendLate(void *) { sendAfterThatWork = connSend(seen->conn, "late\r\n"); }

void answerHeldLines(void *) {
  connHold(seen->conn, 0);
  connSend(seen->conn, "250 OK\r\n");
  connSend(seen->conn, "221 bye\r\n");
  connTerminate(seen->conn);
  sendAfterHeldTerminate = connSend(seen->conn, "503 after\r\n");
  connPost(sendLate, nullptr);
}

void holdAndAnswerLater(ConnHandle conn, void *s, char *chunk, int length) {
  recordChunk(conn, s, chunk, length);
  connHold(conn, 1);
  connPost(answerHeldLines, nullptr);
  seen->inRead = false;
}

TEST_F(ConnIo, TerminateInPostedWorkAnswersTheLinesAfterIt) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, acceptWithGreeting, holdAndAnswerLater,
                            freeAndStop, nullptr),
            nullptr);
  std::string got;
  bool clean = false;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.send(".\r\nQUIT\r\nNOOP\r\n");
    got = client.recvAll(&clean);
  });
  EXPECT_EQ(got, "220 ready\r\n250 OK\r\n221 bye\r\n503 after\r\n");
  EXPECT_TRUE(clean);
  EXPECT_EQ(sendAfterHeldTerminate, 0);
  EXPECT_EQ(sendAfterThatWork, -1);
  EXPECT_EQ(seen->frees, 1);
}

}  // namespace
