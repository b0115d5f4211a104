// tests/session/esmtp_test.cpp — the extended dialogue: EHLO and its
// keywords, MAIL and RCPT parameters, STARTTLS and what it throws away, the
// trace line and the queue id of the final reply.
#include <regex>

#include "session/extensions.h"
#include "tests/session/session_fixture.h"

namespace {

using HeloDialogue = SessionTest;

class Esmtp : public SessionTest {
 protected:
  void SetUp() override {
    extended_ = 1;
    SessionTest::SetUp();
  }

  // A client past EHLO, its greeting and reply read.
  Client &greeted() {
    Client &client = connect();
    client.send("EHLO client.example\r\n");
    client.replies();
    return client;
  }

  // The data file's text of the client's open message, trace line included.
  std::string dataFile(Client &client) {
    Message *message = connDataMessage(client.session);
    if (message == nullptr) return "<no message>";
    messageFlush(message);
    EXPECT_TRUE(settleSpoolWorkers());
    return readFile(spoolPath(message));
  }
};

// The EHLO reply up to its last two keywords.
const char kEhloHead[] =
    "250-berth.example.test Hello client.example (127.0.0.1), pleased to meet you\r\n"
    "250-PIPELINING\r\n"
    "250-SIZE 1000\r\n";

// Without ESMTP the extended words are unknown and parameters are ignored,
// as they always were.
TEST_F(HeloDialogue, ExtendedWordsAreUnknown) {
  Client &client = connect();
  client.replies();
  MAX_MESSAGE_SIZE = 10;
  client.send("EHLO client\r\nSTARTTLS\r\nHELP EHLO\r\nHELO client\r\n"
              "MAIL FROM:<a@b> SIZE=99999 FOO=BAR\r\n");
  EXPECT_EQ(client.replies(),
            "500 Syntax error, command unrecognized\r\n"
            "500 Syntax error, command unrecognized\r\n"
            "504 No help for EHLO.\r\n"
            "250 berth Hello client (127.0.0.1), pleased to meet you\r\n"
            "250 <a@b>...sender OK\r\n");
}

TEST_F(Esmtp, EhloListsTheKeywords) {
  MAX_MESSAGE_SIZE = 1000;
  for (bool tls : {false, true}) {
    fakeTlsAvailable = tls;
    Client &client = connect();
    client.replies();
    client.send("EHLO client.example\r\n");
    EXPECT_EQ(client.replies(),
              std::string(kEhloHead) +
                  (tls ? "250-8BITMIME\r\n250 STARTTLS\r\n" : "250 8BITMIME\r\n"))
        << tls;
    EXPECT_EQ(client.state(), sss_ready);
    EXPECT_STREQ(connDataHelo(client.session), "client.example (127.0.0.1)");
  }
}

TEST_F(Esmtp, EhloResetsTheTransactionAsHeloDoes) {
  Client &client = greeted();
  client.send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
  ASSERT_EQ(client.state(), sss_rcpt);
  std::string path = spoolPath(connDataMessage(client.session));
  client.send("EHLO again\r\n");
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_EQ(connDataMessage(client.session), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  // HELO leaves the extended dialogue: parameters are ignored again.
  client.send("HELO again\r\nMAIL FROM:<a@b> FOO=1\r\n");
  EXPECT_EQ(client.state(), sss_mail);
}

TEST_F(Esmtp, MailAndRcptParameters) {
  MAX_MESSAGE_SIZE = 1000;
  const char *const kUnknown =
      "555 MAIL FROM/RCPT TO parameters not recognized or not implemented\r\n";
  const char *const kSyntax = "501 Syntax error in parameters or arguments\r\n";
  const char *const kTooLarge = "552 Message size exceeds fixed maximum message size\r\n";
  const char *const kOk = "250 <a@b>...sender OK\r\n";
  struct Case {
    const char *line;
    const char *reply;
  };
  const Case cases[] = {
      {"MAIL FROM:<a@b>", kOk},
      {"MAIL FROM:<a@b> SIZE=1000", kOk},
      {"MAIL FROM:<a@b> size=999 body=8bitmime", kOk},
      {"MAIL FROM:<a@b> BODY=7BIT", kOk},
      {"MAIL FROM:<a@b> SIZE=1001", kTooLarge},
      {"MAIL FROM:<a@b> SIZE=99999999999999999999999", kTooLarge},
      {"MAIL FROM:<a@b> BODY=BINARYMIME", kUnknown},
      {"MAIL FROM:<a@b> SMTPUTF8", kUnknown},
      {"MAIL FROM:<a@b> AUTH=<>", kUnknown},
      {"MAIL FROM:<a@b> SIZE=", kSyntax},
      {"MAIL FROM:<a@b> SIZE=12k", kSyntax},
      {"MAIL FROM:<a@b> SIZE=1 SIZE=2", kSyntax},
      {"MAIL FROM:<a@b> BODY", kSyntax},
      {"MAIL FROM:<a@b> =x", kSyntax},
      {"MAIL FROM:<a@b> -X=1", kSyntax},
      {"MAIL FROM:<a@b> SIZE=1 FOO", kUnknown},  // the first refusal decides
  };
  for (const Case &c : cases) {
    Client &client = greeted();
    client.send(std::string(c.line) + "\r\n");
    EXPECT_EQ(client.replies(), c.reply) << c.line;
    EXPECT_EQ(client.state(), c.reply == kOk ? sss_mail : sss_ready) << c.line;
  }
  Client &client = greeted();
  client.send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d> NOTIFY=NEVER\r\nRCPT TO:<c@d>\r\n");
  EXPECT_EQ(client.replies(),
            std::string(kOk) + kUnknown + "250 <c@d>...Recipient OK.\r\n");
}

// The plaintext injection: what follows STARTTLS in the same write, or
// waits as an unfinished line, is never read as a command inside TLS.
TEST_F(Esmtp, StartTlsThrowsAwayWhatCameInTheClear) {
  MAX_MESSAGE_SIZE = 1000;
  fakeTlsAvailable = true;
  Client &client = greeted();
  client.send("STARTTLS\r\nRSET\r\nMAIL FROM:<a@b>\r\nMAIL FR");
  EXPECT_EQ(client.replies(), "220 Ready to start TLS\r\n");
  EXPECT_TRUE(client.conn.tlsStarted);
  EXPECT_EQ(client.state(), sss_init);
  EXPECT_EQ(connDataHelo(client.session), nullptr);
  EXPECT_EQ(connDataMessage(client.session), nullptr);
  // Inside TLS: back at the start, no STARTTLS offered, a second one refused.
  client.send("MAIL FROM:<a@b>\r\nEHLO client.example\r\nSTARTTLS\r\n");
  EXPECT_EQ(client.replies(), "503 Bad sequence of commands.\r\n" + std::string(kEhloHead) +
                                  "250 8BITMIME\r\n503 Bad sequence of commands.\r\n");
}

TEST_F(Esmtp, StartTlsRefusals) {
  struct Case {
    bool tls;
    const char *lines;
    const char *reply;
  };
  const Case cases[] = {
      {false, "STARTTLS\r\n", "454 TLS not available due to temporary reason\r\n"},
      {true, "STARTTLS now\r\n", "501 Syntax error (no parameters allowed)\r\n"},
      {true, "MAIL FROM:<a@b>\r\nSTARTTLS\r\n",
       "250 <a@b>...sender OK\r\n503 Bad sequence of commands.\r\n"},
  };
  for (const Case &c : cases) {
    fakeTlsAvailable = c.tls;
    Client &client = greeted();
    client.send(c.lines);
    EXPECT_EQ(client.replies(), c.reply) << c.lines;
    EXPECT_FALSE(client.conn.tlsStarted) << c.lines;
  }
}

// The trace line is the data file's first text, written at DATA; the final
// reply names the queue id under which berthctl lists the message.
TEST_F(Esmtp, TraceLineAndQueueId) {
  struct Case {
    bool tls;
    const char *rcpts;
    const char *with;
    const char *forClause;
  };
  const Case cases[] = {
      {false, "RCPT TO:<c@d>\r\n", "with ESMTP", " for <c@d>"},
      {true, "RCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\n",
       "with ESMTPS \\(TLSv1.3 TLS_AES_256_GCM_SHA384\\)", ""},
  };
  for (const Case &c : cases) {
    fakeTlsAvailable = c.tls;
    Client &client = greeted();
    if (c.tls) {
      client.send("STARTTLS\r\n");
      client.send("EHLO client.example\r\n");
    }
    client.send(std::string("MAIL FROM:<a@b>\r\n") + c.rcpts + "DATA\r\nSubject: s\r\n");
    ASSERT_NE(spoolPath(connDataMessage(client.session)), nullptr) << client.replies();
    std::string path = spoolPath(connDataMessage(client.session));
    std::string id = path.substr(path.rfind("/D.") + 3);
    std::regex trace(std::string("Received: from client\\.example \\(127\\.0\\.0\\.1\\)\n"
                                 "\tby berth\\.example\\.test ") +
                     c.with + "\n\tid " + id + c.forClause +
                     ";\n\t(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} "
                     "\\d\\d:\\d\\d:\\d\\d [-+]\\d{4}\nSubject: s\n");
    EXPECT_TRUE(std::regex_match(dataFile(client), trace)) << dataFile(client);
    client.replies();
    client.send(".\r\n");
    ASSERT_TRUE(settle());
    std::string reply = client.replies();
    ASSERT_EQ(reply.rfind("250 OK id=", 0), 0u) << reply;
    // One id: the control file takes the data file's unique part.
    EXPECT_EQ(reply, "250 OK id=" + id + "\r\n");
    EXPECT_TRUE(std::filesystem::exists(root_ + "/var/spool/mailq/incoming/C." + id));
  }
}

}  // namespace
