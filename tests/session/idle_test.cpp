// tests/session/idle_test.cpp — sessions that are due or silent too long are
// told and their connections ended, once, at a tick.
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "platform/clock/clock.h"
#include "session/waiting.h"
#include "tests/session/session_fixture.h"

namespace {

using IdleSessions = SessionTest;

const char kTimeoutReply[] = "421 berth.example.test Timeout, closing connection\r\n";

TEST_F(IdleSessions, DueOrSilentSessionsAreClosed) {
  const time_t now = kTick + 5000;
  struct Case {
    const char *name;
    time_t timeout;       // 0: none
    time_t lastActivity;  // when the connection last received bytes
    time_t lastLine;      // when it last gave a complete command line
    ServerState state;
    bool committing;  // waiting for its message to reach the disk
    bool closed;
  };
  const Case cases[] = {
      {"timeout passed just now", now, now, now, sss_ready, false, true},
      {"timeout passed long ago", now - 1000, now, now, sss_data, false, true},
      {"timeout one second ahead", now + 1, now, now, sss_data, false, false},
      {"no timeout, silent 600 s", 0, now - 600, now - 600, sss_ready, false, true},
      {"no timeout, silent 599 s", 0, now - 599, now - 599, sss_mail, false, false},
      {"timeout ahead, silent 600 s", now + 100, now - 600, now - 600, sss_rcpt, false,
       true},
      // Bytes of a line that never ends keep no command phase alive ...
      {"bytes, but no line for 600 s", 0, now, now - 600, sss_ready, false, true},
      {"bytes, and a line 599 s ago", 0, now, now - 599, sss_init, false, false},
      // ... but the data phase lives on its bytes.
      {"data, bytes just now", now + 100, now, now - 3000, sss_data, false, false},
      {"data, silent 600 s", now + 100, now - 600, now, sss_data, false, true},
      {"after QUIT", now - 10, now - 700, now - 700, sss_quit, false, false},
      {"waiting for its disk sync", now - 10, now - 700, now - 700, sss_ready, true,
       false},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    client.session->timeout = c.timeout;
    client.session->state = c.state;
    client.session->sessionStart = now - 3000;
    client.session->lastCommandAt = c.lastLine;
    client.conn.lastActivity = c.lastActivity;
    if (c.committing) (void)sessionWait(client.session, SessionWait::kCommit);
  }
  loggedTexts().clear();
  closeIdleSessions(now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    Client &client = *clients_[i];
    EXPECT_EQ(client.replies(), c.closed ? kTimeoutReply : "") << c.name;
    EXPECT_EQ(client.conn.terminated, c.closed) << c.name;
    EXPECT_EQ(client.session->timedOut, c.closed) << c.name;
  }
  EXPECT_EQ(std::count(loggedTexts().begin(), loggedTexts().end(),
                       "Timeout, closing connection from 127.0.0.1.40000."),
            6);

  // A later tick, before the service has freed them, sends nothing again.
  closeIdleSessions(now + 3600);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].closed) {
      EXPECT_EQ(clients_[i]->replies(), "") << cases[i].name;
    }
  }
}

// The tick's idle check closes a message that stalled in the data phase; when the service
// then frees the session, the unfinished data file goes with it.
TEST_F(IdleSessions, TheTickClosesAStalledMessage) {
  static time_t now;
  now = kTick;
  clockSet([] { return now; });
  Client &stalled = inTransaction();
  Client &busy = inTransaction("192.0.2.1");
  stalled.send("DATA\r\nfirst line\r\n");
  busy.send("DATA\r\n");
  stalled.conn.lastActivity = busy.conn.lastActivity = now;
  std::string path = spoolPath(connDataMessage(stalled.session));
  stalled.replies();
  busy.replies();

  for (int tick = 1; tick <= 4; ++tick) {  // the 240 seconds after a message line
    now += 60;
    busy.send("more\r\n");
    busy.conn.lastActivity = now;
    tickTime = now;  // what the daemon's tick does for the sessions
    closeIdleSessions(now);
    EXPECT_EQ(stalled.replies(), tick < 4 ? "" : kTimeoutReply) << tick;
  }
  clockSet(nullptr);
  EXPECT_TRUE(stalled.conn.terminated);
  EXPECT_FALSE(busy.conn.terminated);
  EXPECT_EQ(busy.replies(), "");
  stalled.close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(registeredSessions(), std::vector<ConnData *>{busy.session});
}

// Sessions that keep sending, but too slowly: a transaction that lasts past
// MAX_TRANSACTION_TIME, and a data phase that brings in less than
// MIN_DATA_RATE over a whole minute, get the timeout reply at a tick.
TEST_F(IdleSessions, SlowTransactionsAndSlowDataAreClosed) {
  MAX_TRANSACTION_TIME = 600;
  MIN_DATA_RATE = 1024;
  static time_t now;
  now = kTick;
  clockSet([] { return now; });
  struct Case {
    const char *name;
    std::string begin;      // sent at the start
    std::string everyTick;  // sent before each tick
    int closedAtTick;       // 0: never within the ticks run
  };
  const std::string fast(70 * 1024, 'f');  // a little more than a minute's worth
  const Case cases[] = {
      {"a transaction of many RCPT", "HELO c\r\nMAIL FROM:<a@b>\r\n", "RCPT TO:<c@d>\r\n",
       10},
      {"commands without a transaction", "HELO c\r\n", "NOOP\r\n", 0},
      {"data slower than the rate",
       "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n",
       std::string(1000, 's') + "\r\n", 1},
      {"data at the rate, too long in all",
       "HELO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", fast + "\r\n", 10},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.send(c.begin);
    client.replies();
  }
  for (int tick = 1; tick <= 11; ++tick) {
    now += 60;
    tickTime = now;
    for (size_t i = 0; i < std::size(cases); ++i) {
      Client &client = *clients_[i];
      if (client.conn.terminated) continue;
      client.send(cases[i].everyTick);
      client.conn.lastActivity = now;
      client.replies();
    }
    closeIdleSessions(now);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case &c = cases[i];
      Client &client = *clients_[i];
      bool closed = c.closedAtTick != 0 && tick >= c.closedAtTick;
      EXPECT_EQ(client.conn.terminated, closed) << c.name << " at tick " << tick;
      if (c.closedAtTick == tick) {
        EXPECT_EQ(client.replies(), kTimeoutReply) << c.name;
      }
    }
  }
  clockSet(nullptr);
}

}  // namespace

const char kTooManyReply[] =
    "421 berth.example.test Too many commands, closing connection\r\n";

// Each kind of command that moves no mail counts; the one past the limit is
// answered 421 instead and ends the session, and nothing after it is handled.
TEST_F(IdleSessions, CommandsThatMoveNoMailAreCounted) {
  MAX_JUNK_COMMANDS = 3;
  struct Case {
    const char *line;
    const char *reply;
  };
  const Case cases[] = {
      {"NOOP\r\n", "250 OK\r\n"},
      {"RSET\r\n", "250 Reset state\r\n"},
      {"HELP QUIT\r\n", "214-QUIT HELP\r\n214 \tLINE 2\r\n"},
      {"VRFY bob\r\n", "502 VRFY is unimplemented\r\n"},
      {"BOGUS\r\n", "500 Syntax error, command unrecognized\r\n"},
      {"DATA\r\n", "503 Bad sequence of commands.\r\n"},  // out of sequence
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.send("HELO client\r\n");
    client.replies();
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += c.reply;
    client.send(std::string(c.line) + c.line + c.line + c.line + "QUIT\r\n");
    EXPECT_EQ(client.replies(), expected + kTooManyReply) << c.line;
    EXPECT_TRUE(client.conn.terminated) << c.line;
  }
  EXPECT_EQ(std::count(loggedTexts().begin(), loggedTexts().end(),
                       "Too many commands, closing connection from 127.0.0.1.40000."),
            static_cast<long>(std::size(cases)));
}

// Commands of a transaction do not count, and the count starts again after
// each message's data.
TEST_F(IdleSessions, MessagesStartTheCountAgain) {
  MAX_JUNK_COMMANDS = 2;
  Client &client = connect();
  client.send("HELO a\r\nHELO b\r\nHELO c\r\nNOOP\r\nNOOP\r\n");
  for (int message = 0; message < 3; ++message) {
    client.send(
        "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\ntext\r\n.\r\n");
    ASSERT_TRUE(settle());
    client.send("RSET\r\nNOOP\r\n");
  }
  EXPECT_FALSE(client.conn.terminated);
  EXPECT_EQ(client.replies().find("421"), std::string::npos);
  client.send("NOOP\r\n");
  EXPECT_EQ(client.replies(), kTooManyReply);
}

// Outside the data only a complete command line counts as the client being
// there: a byte every minute of a line that never ends does not. And no
// session, however busy, outlives MAX_SESSION_TIME.
TEST_F(IdleSessions, TrickledBytesAndLongLivesEnd) {
  MAX_SESSION_TIME = 1800;
  static time_t now;
  now = kTick;
  clockSet([] { return now; });
  Client &trickle = connect();
  Client &busy = connect("192.0.2.1");
  trickle.send("NOOP\r\n");
  int trickleClosedAt = 0;
  int busyClosedAt = 0;
  for (int tick = 1; tick <= 30; ++tick) {
    now += 60;
    tickTime = now;
    trickle.send("x");
    trickle.conn.lastActivity = now;
    busy.send(tick % 2 ? "MAIL FROM:<a@b>\r\n" : "RSET\r\n");
    busy.conn.lastActivity = now;
    closeIdleSessions(now);
    if (trickle.conn.terminated && trickleClosedAt == 0) trickleClosedAt = tick;
    if (busy.conn.terminated && busyClosedAt == 0) busyClosedAt = tick;
  }
  clockSet(nullptr);
  EXPECT_EQ(trickleClosedAt, 10);  // 600 s after its NOOP
  EXPECT_EQ(busyClosedAt, 30);
  std::string replies = busy.replies();
  EXPECT_EQ(replies.substr(replies.size() - sizeof kTimeoutReply + 1), kTimeoutReply);
}
