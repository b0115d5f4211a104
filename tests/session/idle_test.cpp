// tests/session/idle_test.cpp — sessions that are due or silent too long are
// told and their connections ended, once, at a tick.
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "platform/clock/clock.h"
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
    ServerState state;
    bool committing;  // waiting for its message to reach the disk
    bool closed;
  };
  const Case cases[] = {
      {"timeout passed just now", now, now, sss_ready, false, true},
      {"timeout passed long ago", now - 1000, now, sss_data, false, true},
      {"timeout one second ahead", now + 1, now, sss_data, false, false},
      {"no timeout, silent 600 s", 0, now - 600, sss_ready, false, true},
      {"no timeout, silent 599 s", 0, now - 599, sss_mail, false, false},
      {"timeout ahead, silent 600 s", now + 100, now - 600, sss_rcpt, false, true},
      {"after QUIT", now - 10, now - 700, sss_quit, false, false},
      {"waiting for its disk sync", now - 10, now - 700, sss_ready, true, false},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.replies();
    client.session->timeout = c.timeout;
    client.session->state = c.state;
    client.conn.lastActivity = c.lastActivity;
    client.session->commitWaiting = c.committing;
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
            4);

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
