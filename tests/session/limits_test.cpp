// tests/session/limits_test.cpp — the limits that keep one client from
// taking the daemon's memory, disk and descriptors: connections at once,
// recipients, the envelope's texts and the message size.
#include <filesystem>

#include "tests/session/session_fixture.h"

namespace {

using Limits = SessionTest;

const char kTooMany[] =
    "421 berth.example.test Too many connections, try again later\r\n";
const char kGreeting[] = "220 berth.example.test Simple Mail Transfer Service Ready\r\n";

// Connections over a limit get the 421 reply and no session; those that end
// make room again.
TEST_F(Limits, ConnectionsInAllAndPerClient) {
  MAX_CONNECTIONS = 6;
  MAX_CONNECTIONS_PER_CLIENT = 2;
  snprintf(TRUSTED_NETWORKS, sizeof TRUSTED_NETWORKS, "%s",
           "198.51.100.0/24, 2001:db8::/32");
  struct Case {
    const char *machine;
    bool served;
  };
  const Case cases[] = {
      {"192.0.2.1", true},    {"192.0.2.1", true},    {"192.0.2.1", false},
      {"198.51.100.9", true}, {"198.51.100.9", true}, {"198.51.100.9", true},
      {"192.0.2.2", true},    {"2001:db8::1", false}, {"127.0.0.1", false},
  };
  for (const Case &c : cases) {
    Client &client = connect(c.machine);
    EXPECT_EQ(client.session != nullptr, c.served) << c.machine;
    EXPECT_EQ(client.replies(), c.served ? kGreeting : kTooMany) << c.machine;
  }
  EXPECT_EQ(registeredSessions().size(), 6u);
  EXPECT_NE(std::find(loggedTexts().begin(), loggedTexts().end(),
                      "Too many connections, refusing 192.0.2.1.40000."),
            loggedTexts().end());

  clients_[0]->close();  // one of 192.0.2.1 ends: that client and the total have room
  EXPECT_NE(connect("192.0.2.1").session, nullptr);
  EXPECT_EQ(connect("192.0.2.3").session, nullptr);
}

// 127.0.0.1 and ::1 are never held to the per-client limit; other loopback
// addresses are, unless listed.
TEST_F(Limits, TheLoopbackAddressesAreTrusted) {
  MAX_CONNECTIONS_PER_CLIENT = 1;
  for (const char *machine : {"127.0.0.1", "::1"})
    for (int i = 0; i < 3; ++i) EXPECT_NE(connect(machine).session, nullptr) << machine;
  EXPECT_NE(connect("127.0.0.2").session, nullptr);
  EXPECT_EQ(connect("127.0.0.2").session, nullptr);
  snprintf(TRUSTED_NETWORKS, sizeof TRUSTED_NETWORKS, "%s", "127.0.0.0/8\r");
  EXPECT_NE(connect("127.0.0.2").session, nullptr);
  // What cannot be read counts for nothing; the rest of the list still does.
  snprintf(TRUSTED_NETWORKS, sizeof TRUSTED_NETWORKS, "%s",
           "example.test 10.0.0.0/33 10.1.0.0/x 10.2.0.0/16");
  EXPECT_NE(connect("10.2.3.4").session, nullptr);
  EXPECT_NE(connect("10.2.3.4").session, nullptr);
  EXPECT_NE(connect("10.0.0.1").session, nullptr);
  EXPECT_EQ(connect("10.0.0.1").session, nullptr);
}

// A twentieth of the slots is kept for the trusted clients: a flood from
// outside takes the rest, the host's own clients still get in.
TEST_F(Limits, TrustedClientsKeepAReserveOfTheSlots) {
  MAX_CONNECTIONS = 40;
  for (int i = 0; i < 38; ++i)
    ASSERT_NE(connect("192.0.2." + std::to_string(i)).session, nullptr) << i;
  EXPECT_EQ(connect("192.0.2.200").session, nullptr);
  EXPECT_NE(connect("127.0.0.1").session, nullptr);
  EXPECT_NE(connect("::1").session, nullptr);
  EXPECT_EQ(connect("127.0.0.1").session, nullptr);  // the whole limit is reached
}

TEST_F(Limits, AConnectionThatWouldEatTheDescriptorReserveIsRefused) {
  clients_.push_back(std::make_unique<Client>());
  ASSERT_NE(clients_.back()->session, nullptr);
  auto shortClient = std::make_unique<Client>("127.0.0.1", "40001", true);
  EXPECT_EQ(shortClient->session, nullptr);
  EXPECT_EQ(shortClient->replies(), kTooMany);
}

// The client sends on after a refusal: each further recipient is refused
// too, the message keeps what was taken, and nothing grows.
TEST_F(Limits, RecipientsAndEnvelope) {
  MAX_RECIPIENTS = 3;
  MAX_ENVELOPE_SIZE = 60;  // the sender and recipient texts of one message
  struct Case {
    const char *name;
    std::vector<std::string> rcpts;
    std::vector<std::string> replies;  // one per RCPT
  };
  const std::string sender = "<ann@example.test>";  // 18 bytes
  const std::string r10 = "<b@e.test>";             // 10 bytes
  const Case cases[] = {
      {"count",
       {r10, r10, r10, r10, r10},
       {"250 <b@e.test>...Recipient OK.", "250 <b@e.test>...Recipient OK.",
        "250 <b@e.test>...Recipient OK.", "452 Too many recipients",
        "452 Too many recipients"}},
      {"bytes",
       {r10, std::string(33, 'x'), std::string(32, 'y'), r10},
       {"250 <b@e.test>...Recipient OK.", "452 Too many recipients",
        "250 " + std::string(32, 'y') + "...Recipient OK.", "452 Too many recipients"}},
      {"one too long for any envelope",
       {std::string(61, 'z'), r10},
       {"501 Path too long", "250 <b@e.test>...Recipient OK."}},
  };
  for (const Case &c : cases) {
    Client &client = connect();
    client.send("HELO client\r\nMAIL FROM:" + sender + "\r\n");
    client.replies();
    std::string expected;
    for (size_t i = 0; i < c.rcpts.size(); ++i) {
      client.send("RCPT TO:" + c.rcpts[i] + "\r\n");
      expected += c.replies[i] + "\r\n";
    }
    EXPECT_EQ(client.replies(), expected) << c.name;
    // A new transaction begins with a clean tally.
    client.send("RSET\r\nMAIL FROM:" + sender + "\r\nRCPT TO:" + r10 + "\r\n");
    EXPECT_EQ(client.replies(), "250 Reset state\r\n250 " + sender +
                                    "...sender OK\r\n250 " + r10 + "...Recipient OK.\r\n")
        << c.name;
  }
  Client &client = connect();
  client.send("HELO client\r\nMAIL FROM:" + std::string(61, 's') + "\r\n");
  EXPECT_EQ(client.state(), sss_ready);
  EXPECT_NE(client.replies().find("501 Path too long\r\n"), std::string::npos);
}

// Past the size the text is no longer written; the data is read to its end,
// refused, and leaves no file. The session goes on as after any message.
TEST_F(Limits, AnOversizeMessageIsReadToItsEndAndRefused) {
  MAX_MESSAGE_SIZE = 100 * 1024;
  const std::string data = root_ + "/var/spool/mailq/data";
  struct Case {
    const char *name;
    std::string text;  // after DATA, before the final dot
    bool accepted;
  };
  const std::string line(99, 'x');  // 100 bytes stored with its line feed
  std::string exact, over;
  for (int i = 0; i < 1024; ++i) exact += line + "\r\n";
  const Case cases[] = {
      {"exactly the size", exact, true},
      {"one byte more", exact + "\r\n", false},
      {"one line far beyond kMaxLine", std::string(300 * 1024, 'y') + "\r\n", false},
      {"the rest after the size", exact + exact + "QUIT\r\n", false},
  };
  for (const Case &c : cases) {
    size_t filesBefore = TempRoot::namesIn(data).size();
    Client &client = inTransaction();
    client.send("DATA\r\n");
    client.replies();
    for (size_t at = 0; at < c.text.size(); at += 8000)
      client.send(c.text.substr(at, 8000));
    if (!c.accepted) {
      std::string path = spoolPath(connDataMessage(client.session));
      EXPECT_LE(std::filesystem::file_size(path), 100u * 1024 + 200) << c.name;
    }
    client.send(".\r\nNOOP\r\n");
    ASSERT_TRUE(settle());
    EXPECT_EQ(
        client.replies(),
        std::string(c.accepted ? "250 OK"
                               : "552 Message size exceeds fixed maximum message size") +
            "\r\n250 OK\r\n")
        << c.name;
    EXPECT_EQ(client.state(), sss_ready) << c.name;
    EXPECT_EQ(TempRoot::namesIn(data).size(), filesBefore + (c.accepted ? 1 : 0))
        << c.name;
    client.close();
  }
}

}  // namespace
