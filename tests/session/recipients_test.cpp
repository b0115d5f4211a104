// tests/session/recipients_test.cpp — RCPT takes only what this host can
// deliver when the recipients are checked.
#include <unistd.h>

#include "containers/text.h"
#include "tests/session/session_fixture.h"

namespace {

using Recipients = SessionTest;

std::string ok(const std::string &address) {
  return "250 " + address + "...Recipient OK.\r\n";
}
std::string relaying(const std::string &address) {
  return "550 " + address + "...Relaying denied.\r\n";
}
std::string unknown(const std::string &address) {
  return "550 " + address + "...User unknown.\r\n";
}

TEST_F(Recipients, RcptIsCheckedForItsDomainAndName) {
  writeAliases("staff: ann, bob\n");
  struct Case {
    const char *localDomains;
    const char *address;
    std::string reply;
    bool accountsOnly = false;  // the answer needs the user database (root)
  };
  const Case cases[] = {
      {"", "<root@example.test>", ok("<root@example.test>")},
      {"", "<ROOT@Example.TEST.>", ok("<ROOT@Example.TEST.>")},
      {"", "<root@berth.example.test>", ok("<root@berth.example.test>")},
      {"", "<root@berth>", ok("<root@berth>")},
      {"", "root", ok("root")},  // no domain: local
      {"", "<staff@example.test>", ok("<staff@example.test>")},
      {"", "<@relay.test:root@example.test>", ok("<@relay.test:root@example.test>")},
      {"", "<root@gmail.com>", relaying("<root@gmail.com>")},
      {"", "<root@example.test.evil>", relaying("<root@example.test.evil>")},
      {"", "<@example.test:root@gmail.com>", relaying("<@example.test:root@gmail.com>")},
      {"", "<nosuch-user-42@example.test>", unknown("<nosuch-user-42@example.test>"),
       true},
      {"", "<>", unknown("<>"), true},
      {"other.test, .mail.test", "<root@mail.test>", ok("<root@mail.test>")},
      {"other.test, .mail.test", "<root@example.test>", relaying("<root@example.test>")},
  };
  CHECK_RECIPIENTS = 1;
  for (const Case &c : cases) {
    if (c.accountsOnly && geteuid() != 0) continue;  // an ordinary user's names all count
    formatBounded(LOCAL_DOMAINS, kTextSettingSize, "%s", c.localDomains);
    Client &client = connect();
    client.send("HELO client\r\nMAIL FROM:<ann@example.test>\r\n");
    ASSERT_TRUE(settle());
    client.replies();
    client.send(std::string("RCPT TO:") + c.address + "\r\n");
    EXPECT_EQ(client.replies(), c.reply) << c.address;
    bool taken = c.reply.starts_with("250");
    EXPECT_EQ(client.state(), taken ? sss_rcpt : sss_mail) << c.address;
    EXPECT_EQ(client.session->tally.recipients, taken ? 1u : 0u) << c.address;
  }
}

// Without the key every recipient is taken, as before.
TEST_F(Recipients, UncheckedRecipientsAreAllTaken) {
  Client &client = connect();
  client.send("HELO client\r\nMAIL FROM:<ann@example.test>\r\n");
  ASSERT_TRUE(settle());
  client.replies();
  client.send("RCPT TO:<root@gmail.com>\r\nRCPT TO:<nosuch-user-42@example.test>\r\n");
  EXPECT_EQ(client.replies(),
            ok("<root@gmail.com>") + ok("<nosuch-user-42@example.test>"));
}

}  // namespace
