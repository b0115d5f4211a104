// tests/session/framing_test.cpp — cutting received chunks into lines.
#include "tests/session/session_fixture.h"

namespace {

using Framing = SessionTest;

// The message lines written so far: the data file without its Received line.
std::string dataLines(Client &client) {
  Message *message = connDataMessage(client.session);
  if (message == nullptr) return "<no message>";
  messageFlush(message);
  std::string text = readFile(spoolPath(message));
  size_t received = text.find('\n');
  return received == std::string::npos ? "" : text.substr(received + 1);
}

TEST_F(Framing, ChunksBecomeLinesExactly) {
  struct Case {
    std::vector<std::string> chunks;
    const char *lines;  // as the data file holds them, one line feed each
  };
  const Case cases[] = {
      {{"one\r\ntwo\r\nthree\r\n"}, "one\ntwo\nthree\n"},
      {{"bare\nfeed\n"}, "bare\nfeed\n"},
      {{"a\rb\r\n"}, "a\rb\n"},            // a CR inside a line stays
      {{"cr\r\r\n"}, "cr\r\n"},            // only the CR just before the LF goes
      {{"split\r", "\nnext\r\n"}, "split\nnext\n"},
      {{"abc\r", "def\r\n"}, "abcdef\n"},  // a CR that ended a chunk goes too
      {{"abc", "\r", "\n"}, "abc\n"},
      {{"thr", "ee ch", "unks\r\n"}, "three chunks\n"},
      {{"", "\r\n"}, "\n"},
      {{"kept\r\n", std::string("cut\r\n\0ignored\r\n", 16)}, "kept\ncut\n"},
      {{std::string("par\0tial\r\n", 10), "t\r\n"}, "part\n"},
      {{"\r\n\r\n"}, "\n\n"},
  };
  for (const Case &c : cases) {
    Client &client = inTransaction();
    client.send("DATA\r\n");
    ASSERT_EQ(client.state(), sss_data);
    client.replies();
    for (const std::string &chunk : c.chunks) client.send(chunk);
    EXPECT_EQ(dataLines(client), c.lines) << "first chunk: " << c.chunks.front();
    EXPECT_EQ(client.state(), sss_data);
    EXPECT_EQ(client.replies(), "");
  }
}

// Commands, DATA and message lines in one chunk: each line sees the state
// that the line before it left.
TEST_F(Framing, OneChunkCarriesCommandsAndData) {
  Client &client = connect();
  client.replies();
  client.send(
      "HELO client\r\nMAIL FROM:<ann@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
      "DATA\r\nQUIT\r\nRSET\r\n");
  EXPECT_EQ(client.state(), sss_data);
  EXPECT_EQ(client.replies(),
            "250 berth Hello client (127.0.0.1), pleased to meet you\r\n"
            "250 <ann@example.test>...sender OK\r\n"
            "250 <bob@example.test>...Recipient OK.\r\n"
            "354 Enter mail, end with a \".\" on a line by itself.\r\n");
  EXPECT_EQ(dataLines(client), "QUIT\nRSET\n");
  EXPECT_FALSE(client.conn.terminated);
  EXPECT_STREQ(client.session->lastLine, "RSET");
}

TEST_F(Framing, NothingHappensBeforeTheLineFeed) {
  Client &client = connect();
  client.send("NOOP\r\n");
  client.replies();
  for (const char *piece : {"HE", "LO cli", "ent\r"}) {
    client.send(piece);
    EXPECT_EQ(client.replies(), "") << piece;
    EXPECT_EQ(client.state(), sss_init) << piece;
    EXPECT_STREQ(client.session->lastLine, "NOOP") << piece;
  }
  EXPECT_STREQ(client.session->partial, "HELO client\r");
  client.send("\n");
  EXPECT_EQ(client.replies(), "250 berth Hello client (127.0.0.1), pleased to meet you\r\n");
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_EQ(client.session->partial, nullptr);
}

TEST_F(Framing, AnEmptyLineIsQuietButBecomesTheLastLine) {
  Client &client = connect();
  client.send("NOOP\r\n");
  client.replies();
  client.send("\r\n");
  EXPECT_EQ(client.replies(), "");
  EXPECT_EQ(client.state(), sss_init);
  ASSERT_NE(client.session->lastLine, nullptr);
  EXPECT_STREQ(client.session->lastLine, "");
}

TEST_F(Framing, TextAfterANulIsIgnored) {
  Client &client = connect();
  client.replies();
  client.send(std::string("NOOP\r\n\0BOGUS\r\nQUIT\r\n", 20));
  EXPECT_EQ(client.replies(), "250 OK\r\n");
  EXPECT_EQ(client.session->partial, nullptr);
  EXPECT_FALSE(client.conn.terminated);
}

TEST_F(Framing, EveryReadClearsTheTimeout) {
  Client &client = connect();
  ASSERT_NE(client.session->timeout, 0);
  client.send("NO");
  EXPECT_EQ(client.session->timeout, 0);
}

// Lines lost to a release in the middle of the data are not leaked, nor the
// pending text (checked by the sanitizer build).
TEST_F(Framing, ReleaseWithPendingTextAndOpenMessage) {
  Client &client = inTransaction();
  client.send("DATA\r\nsome text\r\nhalf a li");
  std::string path = spoolPath(connDataMessage(client.session));
  ASSERT_TRUE(std::filesystem::exists(path));
  client.close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
