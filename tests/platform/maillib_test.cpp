// tests/platform/maillib_test.cpp — the mail library: the aliases file as
// EXPN sees it, and the mail domain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/maillib/maillib.h"
#include "platform/paths/paths.h"
#include "tests/fakes/temp_root.h"

namespace {

using Members = std::vector<std::string>;

class AliasFile : public testing::Test {
 protected:
  void writeAliases(const std::string &text) { root_.write("etc/mail/aliases", text); }

  // The members of the ring for `name`, in order, the ring released as EXPN
  // releases it; nullopt when there is no ring.
  static std::optional<Members> expand(const char *name) {
    Link *head = maildir_alias(name, 1);
    if (head == nullptr) return std::nullopt;
    EXPECT_EQ(linkOwner(head), nullptr);
    Members members;
    for (Link *link = linkNext(head); link != head; link = linkNext(link)) {
      EXPECT_EQ(linkHead(link), head);
      members.emplace_back(static_cast<char *>(linkOwner(link)));
    }
    linkFreeTextRing(head);
    return members;
  }

  TempRoot root_{"maillib"};
};

TEST_F(AliasFile, ExpandsTheLineOfTheName) {
  std::string longList;
  Members longMembers;
  for (int i = 0; i < 400; i++) {
    longMembers.push_back("member" + std::to_string(i) + "@example.test");
    longList += (i ? ", " : "") + longMembers.back();
  }
  writeAliases(
      "# the team\n"
      "   # an indented comment: nocomment\n"
      "\n"
      "postmaster: root\n"
      "team: alice, bob , carol\n"
      "  Spaced\t:   dave   ,\terin\t\n"
      "holes: a, , b,,\n"
      "nobody:\n"
      "blanks:   , ,\t\n"
      "long: " +
      longList +
      "\n"
      "crlf: x, y\r\n"
      "twice: first\n"
      "twice: second\n"
      "no colon on this line\n"
      "nested: team\n"
      "last: z");  // no newline at the end of the file
  struct Case {
    const char *name;
    std::optional<Members> expected;
  };
  const Case cases[] = {
      {"postmaster", Members{"root"}},
      {"team", Members{"alice", "bob", "carol"}},
      {"TeAm", Members{"alice", "bob", "carol"}},
      {"spaced", Members{"dave", "erin"}},
      {"holes", Members{"a", "b"}},
      {"nobody", Members{}},  // an empty ring: nothing to send
      {"blanks", Members{}},
      {"long", longMembers},
      {"crlf", Members{"x", "y"}},
      {"twice", Members{"first"}},
      {"nested", Members{"team"}},  // members are not expanded further
      {"last", Members{"z"}},
      {"unknown", std::nullopt},
      {"# the team", std::nullopt},
      {"# an indented comment", std::nullopt},
      {"no colon on this line", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(expand(c.name), c.expected) << c.name;
}

TEST_F(AliasFile, EveryChangeIsSeen) {
  EXPECT_EQ(expand("team"), std::nullopt);  // no file yet
  writeAliases("team: alice\n");
  EXPECT_EQ(expand("team"), Members{"alice"});
  writeAliases("team: bob, carol\n");
  EXPECT_EQ(expand("team"), (Members{"bob", "carol"}));
  // Rewritten in place at once, the same size: the times may not have moved.
  writeAliases("team: dan, carol\n");
  EXPECT_EQ(expand("team"), (Members{"dan", "carol"}));
  // Once the file has stood still long enough to be kept, a change in place
  // of the same size, and the file's removal, are still seen.
  sleep(4);
  EXPECT_EQ(expand("team"), (Members{"dan", "carol"}));
  writeAliases("team: eve, carol\n");
  EXPECT_EQ(expand("team"), (Members{"eve", "carol"}));
  sleep(4);
  EXPECT_EQ(expand("team"), (Members{"eve", "carol"}));
  ASSERT_EQ(unlink(pathAliases()), 0);
  EXPECT_EQ(expand("team"), std::nullopt);
}

TEST(MailDomain, ComesFromTheEnvironmentOrTheHostName) {
  setenv("BERTHD_MAILDOMAIN", ".example.test", 1);
  EXPECT_STREQ(maildomain(), ".example.test");
  setenv("BERTHD_MAILDOMAIN", ".other.test", 1);
  EXPECT_STREQ(maildomain(), ".other.test");
  for (bool empty : {true, false}) {
    if (empty)
      setenv("BERTHD_MAILDOMAIN", "", 1);
    else
      unsetenv("BERTHD_MAILDOMAIN");
    const char *domain = maildomain();
    ASSERT_NE(domain, nullptr);
    // The host's domain with its dot, or nothing when its name has none.
    EXPECT_TRUE(domain[0] == '\0' || domain[0] == '.') << domain;
  }
}

}  // namespace
