// tests/session/output_wait_test.cpp — a client that sends many lines and
// reads none of the replies: the session stops framing while the output is
// full, holds only what it has not framed yet, and once the client reads
// (the service's drain calls) answers every line as it would have at once,
// in the state the line before it left.
#include <cstring>

#include "tests/session/session_fixture.h"

namespace {

constexpr size_t kOutputLimit = 4096;
// The longest reply in these tests: one line's answer may pass the limit.
constexpr size_t kLongestReply = 64;

const char kBad[] = "500 Syntax error, command unrecognized\r\n";
const char kGoAhead[] = "354 Enter mail, end with a \".\" on a line by itself.\r\n";

std::string repeat(const std::string &text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

class OutputWait : public SessionTest {
 protected:
  // A client whose replies pile up: its output counts as full past the limit.
  Client &slowReader(bool transaction = false) {
    Client &client = transaction ? inTransaction() : connect();
    client.replies();
    client.conn.outputLimit = kOutputLimit;
    return client;
  }

  // The client reads at last: what it is sent is taken, and the service's
  // drain calls are made (with the spool's work run between them) until the
  // session waits for nothing. The output never passes the limit by more
  // than one reply.
  static std::string readAll(Client &client) {
    std::string all;
    for (;;) {
      EXPECT_TRUE(settle());
      EXPECT_LE(client.conn.sent.size(), kOutputLimit + kLongestReply);
      all += client.replies();
      if (!client.conn.drainWanted) return all;
      client.conn.drainWanted = false;
      fakeDeliver(&client.conn, client.session, "");
    }
  }
};

TEST_F(OutputWait, AFloodOfBadCommandsIsHeldRawAndAnsweredInFull) {
  Client &client = slowReader();
  const size_t lines = 20000;
  const std::string chunk = repeat("x\n", lines) + "NOOP\r\nQUIT\r\nNOOP\r\n";
  client.send(chunk);
  ASSERT_TRUE(client.conn.drainWanted);
  EXPECT_LE(client.conn.sent.size(), kOutputLimit + kLongestReply);
  ASSERT_NE(client.session->unframed, nullptr);
  EXPECT_LT(strlen(client.session->unframed), chunk.size());
  EXPECT_EQ(client.session->partial, nullptr);

  // A drain call is no activity of the client.
  client.session->timeout = kTick + 77;
  const std::string got = readAll(client);
  EXPECT_EQ(client.session->timeout, kTick + 77);
  EXPECT_EQ(client.session->received, chunk.size());

  EXPECT_EQ(got, repeat(kBad, lines) + "250 OK\r\n221 berth closing connection\r\n" +
                     "503 Bad sequence of commands.\r\n");
  EXPECT_EQ(client.session->unframed, nullptr);
  EXPECT_TRUE(client.conn.terminated);
  EXPECT_EQ(client.state(), sss_quit);
  EXPECT_STREQ(client.session->lastLine, "NOOP");
}

// The end of a message and MAIL wait for the disk, the flood between them
// for the output: each line is still handled in the state the one before it
// left, and both messages are queued.
TEST_F(OutputWait, DiskWaitsAndOutputWaitsTakeTurns) {
  Client &client = slowReader(true);
  const size_t lines = 3000;
  client.send("DATA\r\nfirst\r\n.\r\n" + repeat("x\r\n", lines) +
              "MAIL FROM:<cy@example.test>\r\nRCPT TO:<bob@example.test>\r\nDATA\r\n"
              "second\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(readAll(client), std::string(kGoAhead) + "250 OK\r\n" + repeat(kBad, lines) +
                                 "250 <cy@example.test>...sender OK\r\n"
                                 "250 <bob@example.test>...Recipient OK.\r\n" +
                                 kGoAhead + "250 OK\r\n221 berth closing connection\r\n");
  EXPECT_EQ(client.state(), sss_quit);
  EXPECT_EQ(TempRoot::namesIn(root_ + "/var/spool/mailq/incoming").size(), 2u);
}

// A line longer than kMaxLine that begins behind the pause is judged in the
// state the lines before it leave: refused as a command, written whole as
// message text after a DATA that was itself held back.
TEST_F(OutputWait, ALongLineAfterThePause) {
  const std::string head(30000, 'b'), tail(40000, 'b');
  struct Case {
    const char *name;
    bool transaction;
    std::vector<std::string> chunks;  // each once the one before it is answered
    std::string replies;
    const char *message;  // the data lines of the open message, or null
  };
  const Case cases[] = {
      {"command",
       false,
       {repeat("x\n", 2000) + "NOOP " + head, tail + "\r\nNOOP\r\n"},
       repeat(kBad, 2000) + "500 Line too long.\r\n250 OK\r\n",
       nullptr},
      {"message text",
       true,
       {repeat("x\n", 2000) + "DATA\r\n." + head, tail + "\r\nend\r\n"},
       repeat(kBad, 2000) + kGoAhead,
       "end\n"},
  };
  for (const Case &c : cases) {
    Client &client = slowReader(c.transaction);
    std::string got;
    for (const std::string &chunk : c.chunks) {
      client.send(chunk);
      got += readAll(client);
      const char *partial = client.session->partial;
      EXPECT_TRUE(partial == nullptr || strlen(partial) <= kMaxLine + 1) << c.name;
    }
    EXPECT_EQ(got, c.replies) << c.name;
    if (c.message == nullptr) continue;
    EXPECT_EQ(dataLines(client), head + tail + "\n" + c.message) << c.name;
  }
}

// Once the timeout reply has gone, what waited is not answered.
TEST_F(OutputWait, NothingIsAnsweredAfterTheTimeoutReply) {
  Client &client = slowReader();
  client.send(repeat("x\n", 1000));
  ASSERT_TRUE(client.conn.drainWanted);
  client.replies();
  client.session->timeout = kTick;
  closeIdleSessions(kTick + 1);
  EXPECT_EQ(readAll(client), "421 berth.example.test Timeout, closing connection\r\n");
  EXPECT_TRUE(client.conn.terminated);
}

}  // namespace
