// tests/session/handlers_test.cpp — HELO, RSET, NOOP, QUIT, HELP, EXPN and
// the unimplemented and out-of-sequence answers.
#include "session/handlers.h"
#include "tests/session/session_fixture.h"

namespace {

using Handlers = SessionTest;

// The stored HELO text is the client's own word, followed by the machine in parentheses unless the
// two are equal without regard to case. The match must be whole: against "host", both "hos" and
// "hostx" get the suffix. A missing name is shown as a pair of quotes, and words after the first
// are dropped.
TEST_F(Handlers, HeloTextAndReply) {
  struct Case {
    const char *machine;
    const char *line;
    const char *helo;
  };
  const Case cases[] = {
      {"127.0.0.1", "HELO\r\n", "\"\" (127.0.0.1)"},
      {"127.0.0.1", "HELO client.test\r\n", "client.test (127.0.0.1)"},
      {"Host.Example", "helo host.EXAMPLE\r\n", "host.EXAMPLE"},
      {"host", "HELO hos\r\n", "hos (host)"},
      {"host", "HELO hostx\r\n", "hostx (host)"},
      {"::1", "HELO ::1 and more\r\n", "::1"},
      {"10.0.0.1", "HELO 10.0.0.1 extra words\r\n", "10.0.0.1"},
  };
  for (const Case &c : cases) {
    Client &client = connect(c.machine);
    // Reading the replies also empties them, so this drops the greeting and the later check sees
    // the HELO answer alone.
    client.replies();
    client.send(c.line);
    EXPECT_STREQ(connDataHelo(client.session), c.helo) << c.line;
    EXPECT_EQ(client.replies(),
              std::string("250 berth Hello ") + c.helo + ", pleased to meet you\r\n")
        << c.line;
    EXPECT_EQ(client.state(), sss_ready) << c.line;
  }
}

TEST_F(Handlers, SecondHeloReplacesTheFirstAndAbandonsTheTransaction) {
  Client &client = inTransaction();
  Message *message = connDataMessage(client.session);
  ASSERT_NE(message, nullptr);
  // The path has to be taken while the message exists, because the second HELO releases it.
  std::string path = spoolPath(message);
  ASSERT_TRUE(std::filesystem::exists(path));

  client.send("HELO other\r\n");
  EXPECT_STREQ(connDataHelo(client.session), "other (127.0.0.1)");
  EXPECT_EQ(connDataMessage(client.session), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_EQ(client.replies(),
            "250 berth Hello other (127.0.0.1), pleased to meet you\r\n");
}

TEST_F(Handlers, RsetByState) {
  struct Case {
    ServerState before;
    ServerState after;
  };
  // RSET before any HELO must not let the client skip it, so sss_init stays; the later states fall
  // back to sss_ready.
  const Case cases[] = {{sss_init, sss_init},
                        {sss_ready, sss_ready},
                        {sss_mail, sss_ready},
                        {sss_rcpt, sss_ready}};
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    // The state is forced without sending MAIL, so RSET is also run in sss_mail and sss_rcpt when
    // no transaction has opened a message.
    client.session->state = c.before;
    client.send("RSET\r\n");
    EXPECT_EQ(client.replies(), "250 Reset state\r\n") << c.before;
    EXPECT_EQ(client.state(), c.after) << c.before;
  }
}

TEST_F(Handlers, RsetReleasesTheMessage) {
  // The empty setup leaves the session just after MAIL, the other one after a recipient; the spool
  // file must go in both cases.
  for (const char *setup : {"", "RCPT TO:<carol@example.test>\r\n"}) {
    Client &client = connect();
    client.send("HELO c\r\nMAIL FROM:<ann@example.test>\r\n");
    client.send(setup);
    std::string path = spoolPath(connDataMessage(client.session));
    client.replies();
    client.send("RSET\r\n");
    EXPECT_EQ(client.replies(), "250 Reset state\r\n");
    EXPECT_EQ(connDataMessage(client.session), nullptr);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(client.state(), sss_ready);
  }
}

TEST_F(Handlers, NoopKeepsTheState) {
  // NOOP is accepted even in sss_init, before any HELO.
  for (ServerState state : {sss_init, sss_ready, sss_mail, sss_rcpt}) {
    Client &client = connect();
    client.replies();
    client.session->state = state;
    client.send("NOOP\r\n");
    EXPECT_EQ(client.replies(), "250 OK\r\n");
    EXPECT_EQ(client.state(), state);
  }
}

TEST_F(Handlers, QuitThenMoreLinesInTheSameChunk) {
  Client &client = inTransaction();
  Message *message = connDataMessage(client.session);
  client.send("QUIT\r\nNOOP\r\nFROB\r\n");
  // Ending the connection does not discard lines already received: each is still answered. In
  // sss_quit a known command gets 503, while an unknown word still gets 500.
  EXPECT_EQ(client.replies(),
            "221 berth closing connection\r\n"
            "503 Bad sequence of commands.\r\n"
            "500 Syntax error, command unrecognized\r\n");
  EXPECT_TRUE(client.conn.terminated);
  EXPECT_EQ(client.state(), sss_quit);
  // The last line is kept without its CR LF, and is recorded even when the command is not
  // recognized.
  EXPECT_STREQ(client.session->lastLine, "FROB");
  // The transaction waits for the session's release.
  EXPECT_EQ(connDataMessage(client.session), message);
}

TEST_F(Handlers, HelpReplies) {
  struct Case {
    const char *line;
    const char *reply;
  };
  // Topics match without regard to case and words after the first are ignored. Each line of the
  // help text but the last carries "214-", the last "214 ". An unknown topic is echoed as the
  // client typed it.
  const Case cases[] = {
      {"HELP\r\n", "214-HELP HELP\r\n214 \tLINE 2\r\n"},
      {"help helo\r\n", "214-HELO HELP\r\n214 \tLINE 2\r\n"},
      {"HELP Mail extra\r\n", "214-MAIL HELP\r\n214 \tLINE 2\r\n"},
      {"HELP frob\r\n", "504 No help for frob.\r\n"},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    // HELP in the middle of a transaction must leave the state alone.
    client.session->state = sss_rcpt;
    client.send(c.line);
    EXPECT_EQ(client.replies(), c.reply) << c.line;
    EXPECT_EQ(client.state(), sss_rcpt) << c.line;
  }
}

TEST_F(Handlers, HelpLinesAndTopicsAreCut) {
  const std::string longLine(600, 'x');
  // Each line of the help text is cut by itself: 512 of the 600 bytes are sent, the other 88 are
  // dropped, and "end" still follows as its own line.
  ASSERT_NE(commandAdd("LONG", noopHandler, nullptr, 1, (longLine + "\nend").c_str()),
            nullptr);
  ASSERT_NE(commandAdd("EMPTY", noopHandler, nullptr, 1, ""), nullptr);
  Client &client = connect();
  client.replies();
  client.send("HELP long\r\n");
  EXPECT_EQ(client.replies(), "214-" + longLine.substr(0, 512) + "\r\n214 end\r\n");
  client.send("HELP empty\r\n");
  EXPECT_EQ(client.replies(), "");

  const std::string topic(2000, 't');
  client.send("HELP " + topic + "\r\n");
  std::string reply = client.replies();
  // Here the limit covers the whole reply, not just the topic. "504 No help for " takes 16 of the
  // 511 bytes, so 495 of the 2000 topic bytes remain and the closing full stop is cut off. CR LF
  // is added after the cut.
  EXPECT_EQ(reply, "504 No help for " + topic.substr(0, 511 - 16) + "\r\n");
}

TEST_F(Handlers, ExpnByName) {
  // The uneven blanks around the commas check that member names are trimmed, and "nobody:" gives
  // an alias that exists but has an empty list.
  writeAliases(
      "# the team\n"
      "staff: ann, bob , carol\n"
      "solo: dave\n"
      "nobody:\n"
      "long: " +
      std::string(600, 'y') + "\n");
  struct Case {
    const char *line;
    const char *reply;
  };
  // Leading angle brackets are skipped and the name ends at the first ">", so "solo>junk" and an
  // unclosed "<solo" both find solo. A failed lookup echoes the argument with its brackets, as in
  // "<<>>".
  const Case cases[] = {
      {"EXPN staff\r\n", "250-ann\r\n250-bob\r\n250 carol\r\n"},
      {"expn <staff>\r\n", "250-ann\r\n250-bob\r\n250 carol\r\n"},
      {"EXPN <<solo>>\r\n", "250 dave\r\n"},
      {"EXPN solo\r\n", "250 dave\r\n"},
      {"EXPN solo>junk\r\n", "250 dave\r\n"},
      {"EXPN <solo\r\n", "250 dave\r\n"},
      // Every EXPN is answered, also one that names nothing.
      {"EXPN unknown\r\n", "550 unknown...User unknown.\r\n"},
      {"EXPN nobody\r\n", "550 nobody...User unknown.\r\n"},  // no members
      {"EXPN <>\r\n", "550 <>...User unknown.\r\n"},
      {"EXPN <<>>\r\n", "550 <<>>...User unknown.\r\n"},
      {"EXPN\r\n", "501 No name specified.\r\n"},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    client.session->state = sss_mail;
    client.send(c.line);
    EXPECT_EQ(client.replies(), c.reply) << c.line;
    EXPECT_EQ(client.state(), sss_mail) << c.line;
  }

  Client &client = connect();
  client.replies();
  client.send("EXPN long\r\n");
  // A member is cut to 512 of its 600 bytes; the code and CR LF come on top of that.
  EXPECT_EQ(client.replies(), "250 " + std::string(512, 'y') + "\r\n");
}

// No aliases are written here, and the answer is the same as for a name the file does not list.
TEST_F(Handlers, ExpnWithoutAliasesFile) {
  Client &client = connect();
  client.replies();
  client.send("EXPN staff\r\n");
  EXPECT_EQ(client.replies(), "550 staff...User unknown.\r\n");
}

// Turned off, EXPN shows nothing of the aliases to anyone.
TEST_F(Handlers, ExpnTurnedOffIsUnimplemented) {
  writeAliases("staff: ann, bob\n");
  EXPN = 0;
  Client &client = connect();
  client.replies();
  // A listed name, no name and an unlisted name all get the same 502, so the switch is tested
  // before the argument: a bare "expn" no longer gets its 501. The command word is echoed in the
  // client's own case.
  client.send("EXPN staff\r\nexpn\r\nEXPN nobody\r\n");
  EXPECT_EQ(client.replies(),
            "502 EXPN is unimplemented\r\n502 expn is unimplemented\r\n"
            "502 EXPN is unimplemented\r\n");
}

}  // namespace
