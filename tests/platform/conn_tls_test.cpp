// tests/platform/conn_tls_test.cpp — STARTTLS in the connection service
// over loopback: what the client sent in the clear after the reply is never
// handed to the program, a handshake that does not come ends the connection
// in its time, and each end is reported with the peer and the cause.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/conn/conn.h"
#include "platform/conn/conn_probe.h"
#include "platform/tls/tls.h"
#include "tests/fakes/temp_root.h"
#include "tests/platform/conn_harness.h"

using connharness::Client;
using connharness::listenHere;
using connharness::runLoop;

namespace {

int session;
std::atomic<int> frees{0};
std::mutex reportsLock;
std::vector<std::string> reports;  // what the service logged
std::vector<std::string> chunks;   // what the program was handed

int keepReport(const char *text) {
  std::lock_guard<std::mutex> lock(reportsLock);
  reports.emplace_back(text);
  return 0;
}

void *greet(ConnHandle conn, void *, PeerInfo *) {
  connSend(conn, "220 ready\r\n");
  return &session;
}

// "S" is the program's STARTTLS: it answers, then turns the connection.
void startTlsOnS(ConnHandle conn, void *, char *chunk, int length) {
  chunks.emplace_back(chunk, static_cast<size_t>(length));
  if (chunk[0] != 'S') return;
  connSend(conn, "220 go ahead\r\n");
  EXPECT_EQ(connStartTls(conn), 0);
  EXPECT_EQ(connStartTls(conn), -1) << "a second STARTTLS on the same connection";
}

void stopLoop(void *) { connStop(); }
void freeAndStop(void *) {
  frees++;
  connPost(stopLoop, nullptr);
}

class ConnTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.dir();
    std::string made = "cd '" + d +
                       "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                       "-subj /CN=test -keyout key.pem -out cert.pem >/dev/null 2>&1 && "
                       "chmod 600 key.pem";
    ASSERT_EQ(system(made.c_str()), 0);
    std::string error;
    context_ = tlsContextMake({d + "/cert.pem", d + "/key.pem", "1.2"}, &error);
    ASSERT_NE(context_, nullptr) << error;
    connInit(0);
    connSetLogFunc(keepReport);
    connSetTls(context_);
    reports.clear();
    chunks.clear();
    frees = 0;
  }
  void TearDown() override {
    EXPECT_EQ(connLiveCount(), 0u) << "a connection was never freed";
    connSetTls(nullptr);
    connSetHandshakeLimit(60000);
    unsetenv("BERTHD_LISTEN");
    tlsContextFree(context_);
  }

  TempRoot dir_{"conn-tls"};
  TlsContext *context_ = nullptr;
};

std::string reported() {
  std::lock_guard<std::mutex> lock(reportsLock);
  std::string all;
  for (const std::string &r : reports) all += r + "\n";
  return all;
}

TEST_F(ConnTls, ClearTextAfterTheReplyIsNeverHandedOver) {
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, greet, startTlsOnS, freeAndStop, nullptr), nullptr);
  std::string reply;
  bool clean = false;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.recvSome();
    client.send("S\r\n");
    reply = client.recvSome();
    // Not a TLS record: the handshake fails on it, and it is never a chunk.
    client.send("RSET\r\nMAIL FROM:<a@b>\r\n");
    client.recvAll(&clean);
  });
  EXPECT_EQ(reply, "220 go ahead\r\n");
  EXPECT_EQ(chunks, std::vector<std::string>{"S\r\n"});
  EXPECT_NE(reported().find("STARTTLS from 127.0.0.1."), std::string::npos) << reported();
  EXPECT_NE(reported().find(" failed: "), std::string::npos) << reported();
  EXPECT_EQ(frees, 1);
}

TEST_F(ConnTls, AHandshakeThatDoesNotComeEndsInItsTime) {
  connSetHandshakeLimit(300);
  int port = listenHere("127.0.0.1", "127.0.0.1");
  ASSERT_GT(port, 0);
  ASSERT_NE(connNewListener("smtp", 10, greet, startTlsOnS, freeAndStop, nullptr), nullptr);
  bool ended = false;
  runLoop([&] {
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.ok());
    client.recvSome();
    client.send("S\r\n");
    client.recvSome();
    // Silent: the service gives up after the limit (the client's own
    // receive limit is two seconds).
    std::string rest = client.recvAll(&ended);
    EXPECT_EQ(rest, "");
  });
  EXPECT_TRUE(ended) << "the connection was not ended before the client gave up";
  EXPECT_NE(reported().find("failed: no handshake within 0.3 seconds."), std::string::npos)
      << reported();
  EXPECT_EQ(frees, 1);
}

}  // namespace
