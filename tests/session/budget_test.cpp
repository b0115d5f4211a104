// tests/session/budget_test.cpp — one memory budget for all sessions: past
// it the sessions holding the most are closed and new MAIL and RCPT are
// refused, while an honest client is served.
#include "session/budget.h"

#include "tests/session/session_fixture.h"

namespace {

using Budget = SessionTest;

const char kClosed[] =
    "421 berth.example.test Insufficient system storage, closing connection\r\n";

// Unfinished lines of three sizes pass the budget together: the largest
// session goes, the others stay, and the total follows what they hold.
TEST_F(Budget, TheLargestSessionsAreClosed) {
  MAX_SESSION_MEMORY = 64 * 1024;
  const size_t sizes[] = {20000, 30000, 25000};
  std::vector<Client *> flood;
  for (size_t size : sizes) {
    Client &client = connect("192.0.2.1");
    client.replies();
    client.send(std::string(size, 'x'));
    flood.push_back(&client);
  }
  EXPECT_EQ(flood[1]->replies(), kClosed);
  EXPECT_TRUE(flood[1]->conn.terminated);
  for (Client *client : {flood[0], flood[2]}) {
    EXPECT_EQ(client->replies(), "");
    EXPECT_FALSE(client->conn.terminated);
  }
  EXPECT_EQ(budgetHeld(), 45000u);
  EXPECT_NE(
      std::find(loggedTexts().begin(), loggedTexts().end(),
                "Insufficient system storage, closing connection from 192.0.2.1.40000."),
      loggedTexts().end());

  Client &honest = connect();
  honest.send("HELO c\r\nMAIL FROM:<a@b>\r\n");
  ASSERT_TRUE(settle());
  honest.send("RCPT TO:<c@d>\r\n");
  EXPECT_EQ(honest.state(), sss_rcpt);

  flood[0]->close();
  flood[1]->close();
  EXPECT_EQ(budgetHeld(), 25000u + honest.session->heldBytes);
}

// A session that alone holds more than the budget gets 452 for each further
// recipient of its chunk, and is closed once the chunk is handled.
TEST_F(Budget, PastTheBudgetRecipientsAreRefused) {
  MAX_SESSION_MEMORY = 64 * 1024;
  Client &client = connect("192.0.2.1");
  client.send("HELO c\r\nMAIL FROM:<a@b>\r\n");
  ASSERT_TRUE(settle());
  client.replies();
  const std::string address = "<" + std::string(10000, 'r') + "@d>";
  std::string chunk;
  for (int i = 0; i < 8; ++i) chunk += "RCPT TO:" + address + "\r\n";
  client.send(chunk);
  std::string replies = client.replies();
  auto count = [&replies](const std::string &text) {
    size_t n = 0;
    for (size_t at = replies.find(text); at != std::string::npos;
         at = replies.find(text, at + 1))
      ++n;
    return n;
  };
  size_t taken = count("250 <");  // each cut to its 512 bytes
  EXPECT_GE(taken, 1u);
  EXPECT_LT(taken, 8u);
  EXPECT_EQ(count("\n452 Insufficient system storage\r\n"), 8 - taken);
  EXPECT_TRUE(replies.ends_with(kClosed));
  EXPECT_TRUE(client.conn.terminated);
  EXPECT_EQ(budgetHeld(), 0u);  // a closing session counts no more
}

// Without a limit nothing is closed, whatever the sessions hold.
TEST_F(Budget, NoLimitClosesNothing) {
  Client &client = connect("192.0.2.1");
  client.send(std::string(60000, 'x'));
  EXPECT_FALSE(client.conn.terminated);
  EXPECT_GE(budgetHeld(), 60000u);
}

}  // namespace
