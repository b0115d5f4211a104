// tests/session/framing_test.cpp — cutting received chunks into lines.
#include "tests/session/session_fixture.h"

namespace {

using Framing = SessionTest;

TEST_F(Framing, ChunksBecomeLinesExactly) {
  struct Case {
    std::vector<std::string> chunks;
    const char *lines;  // as the data file holds them, one line feed each
  };
  const Case cases[] = {
      {{"one\r\ntwo\r\nthree\r\n"}, "one\ntwo\nthree\n"},
      {{"bare\nfeed\n"}, "bare\nfeed\n"},
      {{"a\rb\r\n"}, "a\rb\n"},  // a CR inside a line stays
      {{"cr\r\r\n"}, "cr\r\n"},  // only the CR just before the LF goes
      {{"split\r", "\nnext\r\n"}, "split\nnext\n"},
      {{"abc\r", "def\r\n"}, "abcdef\n"},  // a CR that ended a chunk goes too
      {{"abc", "\r", "\n"}, "abc\n"},
      {{"thr", "ee ch", "unks\r\n"}, "three chunks\n"},
      {{"", "\r\n"}, "\n"},
      // NUL bytes are dropped and hide nothing of what follows them.
      {{"kept\r\n", std::string("cut\r\n\0kept too\r\n", 17)}, "kept\ncut\nkept too\n"},
      {{std::string("par\0tial\r\n", 10), "t\r\n"}, "partial\nt\n"},
      {{std::string("\0\0a\r\0\n\0", 8), std::string("\0", 1), "b\r\n"}, "a\nb\n"},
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
  EXPECT_EQ(client.replies(),
            "250 berth Hello client (127.0.0.1), pleased to meet you\r\n");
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

TEST_F(Framing, NulBytesAreDroppedAndTheRestIsFramed) {
  Client &client = connect();
  client.replies();
  client.send(std::string("NO\0OP\r\n\0BOGUS\r\nQUIT\r\n", 21));
  EXPECT_EQ(client.replies(),
            "250 OK\r\n500 Syntax error, command unrecognized\r\n"
            "221 berth closing connection\r\n");
  EXPECT_EQ(client.session->partial, nullptr);
  EXPECT_TRUE(client.conn.terminated);
}

// "." ends the data only when it and the line before it ended with CR LF;
// otherwise it is a data line, stored as any line that begins with a dot.
TEST_F(Framing, OnlyCrLfDotCrLfEndsTheData) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;  // after "DATA\r\n"
    bool ended;
    const char *lines;  // what the data file holds, while the data goes on
  };
  const Case cases[] = {
      {"CR LF . CR LF", {"a\r\n.\r\n"}, true, ""},
      {"the dot first", {".\r\n"}, true, ""},
      {"split over chunks", {"a\r", "\n.\r", "\n"}, true, ""},
      {"LF . LF", {"a\n.\n"}, false, "a\n\n"},
      {"CR LF . LF", {"a\r\n.\n"}, false, "a\n\n"},
      {"LF . CR LF", {"a\n.\r\n"}, false, "a\n\n"},
      {"LF . CR LF over chunks", {"a", "\n", ".\r\n"}, false, "a\n\n"},
      {"bare CR before the dot", {"a\r.\r\n"}, false, "a\r.\n"},
      {"a second dot after CR LF", {"a\n.\r\n.\r\n"}, true, ""},
      {"a smuggled second message",
       {"a\r\n.\nMAIL FROM:<eve@example.test>\r\nRCPT TO:<bob@example.test>\r\n"
        "DATA\r\nforged\r\n.\n"},
       false,
       "a\n\nMAIL FROM:<eve@example.test>\nRCPT TO:<bob@example.test>\nDATA\nforged\n\n"},
  };
  for (const Case &c : cases) {
    Client &client = inTransaction();
    client.send("DATA\r\n");
    client.replies();
    for (const std::string &chunk : c.chunks) client.send(chunk);
    ASSERT_TRUE(settle()) << c.name;
    if (c.ended) {
      EXPECT_EQ(client.replies(), "250 OK\r\n") << c.name;
      EXPECT_EQ(client.state(), sss_ready) << c.name;
    } else {
      EXPECT_EQ(client.replies(), "") << c.name;
      EXPECT_EQ(client.state(), sss_data) << c.name;
      EXPECT_EQ(dataLines(client), c.lines) << c.name;
    }
  }
}

// Only the five bytes CR LF "." CR LF, as received, end the data. Each of
// these endings, between two lines of text, is text: a NUL anywhere in it,
// or a CR or LF alone, whether the bytes come in one chunk or one by one.
TEST_F(Framing, NoNulOrBareLineEndMakesAnEndOfData) {
  using namespace std::string_literals;
  const std::string endings[] = {
      "\r\0\n.\r\n"s, "\r\n\0.\r\n"s, "\r\n.\0\r\n"s, "\r\n.\r\0\n"s,
      "\n.\n",        "\n.\r\n",      "\n.\r",        "\r.\r",
      "\r.\r\n",      "\r.\n",        "\r\n.\n",      "\r\n.\r",
      "\n\r.\r\n",    "\r\n\r.\r\n",  "\r\n.\r\r\n",  "\r\n.\n\r\n",
  };
  for (const std::string &ending : endings) {
    for (bool byteByByte : {false, true}) {
      std::string text = "before" + ending + "SMUGGLED\r\n";
      Client &client = inTransaction();
      client.send("DATA\r\n");
      client.replies();
      if (byteByByte)
        for (char byte : text) client.send(std::string(1, byte));
      else
        client.send(text);
      ASSERT_TRUE(settle());
      std::string shown;
      for (char byte : ending)
        shown += byte == '\0'   ? "<NUL>"
                 : byte == '\r' ? "<CR>"
                 : byte == '\n' ? "<LF>"
                                : std::string(1, byte);
      EXPECT_EQ(client.replies(), "") << shown << (byteByByte ? " byte by byte" : "");
      EXPECT_EQ(client.state(), sss_data) << shown;
      std::string lines = dataLines(client);
      EXPECT_EQ(lines.find('\0'), std::string::npos) << shown;
      EXPECT_NE(lines.find("SMUGGLED\n"), std::string::npos) << shown;
      client.send(".\r\n");
      ASSERT_TRUE(settle());
      EXPECT_EQ(client.replies(), "250 OK\r\n") << shown;
    }
  }
}

// A NUL elsewhere in the lines around the end hides nothing of it.
TEST_F(Framing, ANulInTheLineBeforeTheDotLeavesTheEnd) {
  Client &client = inTransaction();
  client.send("DATA\r\n");
  client.replies();
  client.send(std::string("te\0xt\r\n.\r\n", 11));
  ASSERT_TRUE(settle());
  EXPECT_EQ(client.replies(), "250 OK\r\n");
  EXPECT_EQ(client.state(), sss_ready);
}

// The DATA line is the line before the first data line.
TEST_F(Framing, ADataCommandEndedByALineFeedIsNoCrLfBeforeTheDot) {
  Client &client = inTransaction();
  client.send("DATA\n.\r\n");
  EXPECT_EQ(client.state(), sss_data);
  client.send(".\r\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_EQ(client.replies(),
            "354 Enter mail, end with a \".\" on a line by itself.\r\n250 OK\r\n");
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
