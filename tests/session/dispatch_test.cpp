// tests/session/dispatch_test.cpp — the command table and the dispatcher.
#include <cstring>

#include "session/handlers.h"
#include "spool/transaction.h"
#include "tests/session/session_fixture.h"

namespace {

using Dispatch = SessionTest;

constexpr ServerState kAnyState[] = {sss_init, sss_ready, sss_mail, sss_rcpt};

TEST_F(Dispatch, TableHoldsTheFourteenCommandsInOrder) {
  struct Row {
    const char *name;
    int argCount;
    const char *states;  // one '1' per allowed state value 0..7
    CommandHandler handler;
  };
  // Rows stand in the order of registration, which is also the order of the walk. The flags read
  // by position: RCPT's "00110000" allows states 2 and 3, sss_mail and sss_rcpt, so more
  // recipients can follow the first, while DATA needs state 3 and thus at least one recipient.
  const Row rows[] = {
      {"HELO", 1, "11110000", heloHandler},
      {"MAIL", 2, "01000000", mailHandler},
      {"RCPT", 2, "00110000", rcptHandler},
      {"DATA", 1, "00010000", dataHandler},
      {"SAML", 2, "01000000", mailHandler},
      {"SOML", 2, "01000000", mailHandler},
      {"SEND", 2, "01000000", unimplementedHandler},
      {"TURN", 2, "01000000", unimplementedHandler},
      {"RSET", 1, "11110000", rsetHandler},
      {"EXPN", 1, "11110000", expnHandler},
      {"VRFY", 1, "11110000", unimplementedHandler},
      {"HELP", 1, "11110000", helpHandler},
      {"NOOP", 1, "11110000", noopHandler},
      {"QUIT", 1, "11110000", quitHandler},
  };
  std::vector<CommandEntry *> entries;
  tableDoForEachEntry(
      commandTable,
      [](void *value, void *data) {
        static_cast<std::vector<CommandEntry *> *>(data)->push_back(
            static_cast<CommandEntry *>(value));
        return 0;
      },
      &entries);
  // This must stop the test on a mismatch, since the loop below indexes rows by the position of
  // the entry.
  ASSERT_EQ(entries.size(), std::size(rows));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Row &row = rows[i];
    const CommandEntry *entry = entries[i];
    EXPECT_STREQ(entry->name, row.name);
    EXPECT_EQ(entry->argCount, row.argCount) << row.name;
    std::string states;
    for (unsigned char flag : entry->allowed) states += flag ? '1' : '0';
    EXPECT_EQ(states, row.states) << row.name;
    EXPECT_EQ(entry->handler, row.handler) << row.name;
    EXPECT_EQ(entry->outOfStateHandler, badSequenceHandler) << row.name;

    std::vector<std::string> help;
    // The help lines form a ring. Its head has no owner, and that ends the loop.
    for (Link *l = linkNext(entry->help); linkOwner(l); l = linkNext(l))
      help.push_back(static_cast<char *>(linkOwner(l)));
    EXPECT_EQ(help,
              (std::vector<std::string>{std::string(row.name) + " HELP", "\tLINE 2"}));
  }
}

TEST_F(Dispatch, RepliesAndStatesByLine) {
  struct Case {
    ServerState state;
    const char *line;
    const char *reply;
    ServerState after;
  };
  // The order of the checks shows in the replies. The name is looked up first, so FROB gets 500
  // even in sss_quit; then the state is checked, so SEND in sss_init gets 503; only then does the
  // handler run and answer 502. Names must match whole, so MAILX is not MAIL, and the 502 reply
  // repeats the word as the client typed it.
  const Case cases[] = {
      {sss_init, "FROB x\r\n", "500 Syntax error, command unrecognized\r\n", sss_init},
      {sss_rcpt, "MAILX FROM:<a>\r\n", "500 Syntax error, command unrecognized\r\n",
       sss_rcpt},
      {sss_init, "MAIL FROM:<a@b>\r\n", "503 Bad sequence of commands.\r\n", sss_init},
      {sss_ready, "RCPT TO:<a@b>\r\n", "503 Bad sequence of commands.\r\n", sss_ready},
      {sss_mail, "DATA\r\n", "503 Bad sequence of commands.\r\n", sss_mail},
      {sss_quit, "NOOP\r\n", "503 Bad sequence of commands.\r\n", sss_quit},
      {sss_quit, "HELO x\r\n", "503 Bad sequence of commands.\r\n", sss_quit},
      {sss_quit, "FROB\r\n", "500 Syntax error, command unrecognized\r\n", sss_quit},
      {sss_init, "   \t\r\n", "", sss_init},
      {sss_init, ":::\r\n", "", sss_init},  // a colon separates the first word
      {sss_init, "noop\r\n", "250 OK\r\n", sss_init},
      {sss_mail, "NoOp please\r\n", "250 OK\r\n", sss_mail},
      {sss_init, "NOOP:\r\n", "250 OK\r\n", sss_init},
      {sss_init, "SEND FROM:<a>\r\n", "503 Bad sequence of commands.\r\n", sss_init},
      {sss_ready, "SEND FROM:<a>\r\n", "502 SEND is unimplemented\r\n", sss_ready},
      {sss_rcpt, "turn\r\n", "503 Bad sequence of commands.\r\n", sss_rcpt},
      {sss_ready, "turn\r\n", "502 turn is unimplemented\r\n", sss_ready},
      {sss_mail, "vrfy ann\r\n", "502 vrfy is unimplemented\r\n", sss_mail},
      {sss_quit, "VRFY ann\r\n", "503 Bad sequence of commands.\r\n", sss_quit},
  };
  for (const Case &c : cases) {
    // A new connection for each case keeps one case's state from reaching the next; reading the
    // replies once drops the greeting.
    Client &client = connect();
    client.replies();
    client.session->state = c.state;
    client.send(c.line);
    EXPECT_EQ(client.replies(), c.reply) << c.line;
    EXPECT_EQ(client.state(), c.after) << c.line;
  }
}

TEST_F(Dispatch, StatesOutsideTheFlagsAreNotAllowed) {
  Client &client = connect();
  client.replies();
  // An entry has flags for the values 0 to 7 only. For 8 and above there is no flag to look at, so
  // the dispatcher has to refuse by range; 7 has a flag, but it is not set for NOOP.
  for (int state : {7, 8, 9, 15}) {  // the values the enum can hold
    // The dispatcher cuts the line in place, so it needs a writable array, made anew for each
    // state.
    char line[] = "NOOP";
    EXPECT_EQ(commandDispatch(line, ServerState(state), client.session),
              ServerState(state));
    EXPECT_EQ(client.replies(), "503 Bad sequence of commands.\r\n") << state;
  }
}

// A test command that records what the dispatcher hands its handler.
struct Seen {
  std::string word;
  std::vector<std::string> args;
  int calls = 0;
} seen;

// A handler's parameters have no place for test data, so the probe records what it saw in the
// file-level seen, which is reset before each line is sent.
ServerState probeHandler(char *word, ServerState state, ConnData *, List *args) {
  seen.word = word;
  seen.args.clear();
  ++seen.calls;
  // The handler keeps the first word (and frees it); the rest stays for the
  // dispatcher to free.
  void *first = nullptr;
  // listGetNext takes the item off the list, so the loop below finds only the remaining words. On
  // an empty list it returns something other than 0 and nothing is recorded.
  if (listGetNext(args, &first) == 0) {
    seen.args.push_back(static_cast<char *>(first));
    free(first);
  }
  // In an argument list the link's owner is a ListEntry that holds the word, whereas in a help
  // ring the owner is the text itself.
  for (Link *l = linkNext(args); linkOwner(l); l = linkNext(l))
    seen.args.push_back(
        static_cast<char *>(static_cast<ListEntry *>(linkOwner(l))->item));
  return state;
}

TEST_F(Dispatch, KeywordPhraseIsSkippedAndTheRestAreArguments) {
  // The argument count of 2 makes the dispatcher skip a keyword phrase before the arguments. The
  // null after the handler means that there is no out-of-state handler, which the end of this test
  // relies on.
  CommandEntry *probe = commandAdd("PROBE", probeHandler, nullptr, 2, nullptr);
  ASSERT_NE(probe, nullptr);
  commandAllow(probe, sss_init);
  struct Case {
    const char *line;
    const char *word;
    std::vector<std::string> args;
  };
  // In "PROBE:TO::x" the first colon ends the command word and the second ends the keyword TO; the
  // third is already text, so the argument is ":x". After the keyword only blanks separate words,
  // and two in a row yield no empty argument.
  const Case cases[] = {
      {"PROBE FROM:<a@b>", "PROBE", {"<a@b>"}},
      {"PROBE FROM: <a@b>", "PROBE", {"<a@b>"}},
      {"PROBE FROM:<a@b> SIZE=10  x", "PROBE", {"<a@b>", "SIZE=10", "x"}},
      {"PROBE <a@b>", "PROBE", {}},             // the address is taken as the keyword
      {"probe\tfrom:a:b:", "probe", {"a:b:"}},  // after the keyword a colon is text
      {"PROBE:TO::x", "PROBE", {":x"}},
      {"PROBE", "PROBE", {}},
  };
  // One client serves all cases, because the probe returns the state it was given and the session
  // stays in sss_init.
  Client &client = connect();
  for (const Case &c : cases) {
    seen = {};
    client.send(std::string(c.line) + "\r\n");
    EXPECT_EQ(seen.calls, 1) << c.line;
    EXPECT_EQ(seen.word, c.word) << c.line;
    EXPECT_EQ(seen.args, c.args) << c.line;
  }

  // No out-of-state handler: no reply, state kept.
  client.replies();
  // The probe was allowed in sss_init only, so this state is out of its range.
  client.session->state = sss_ready;
  seen = {};
  client.send("PROBE FROM:<a@b>\r\n");
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(client.replies(), "");
  EXPECT_EQ(client.state(), sss_ready);
}

TEST_F(Dispatch, MailGetsTheAddressWithOrWithoutABlank) {
  const char *const lines[] = {"MAIL FROM:<ann@x.test>\r\n",
                               "mail from: <ann@x.test>\r\n",
                               "MAIL From:<ann@x.test> BODY=8BITMIME\r\n"};
  for (const char *line : lines) {
    Client &client = connect();
    // MAIL is allowed in sss_ready only, so HELO has to come first.
    client.send("HELO c\r\n");
    client.replies();
    client.send(line);
    EXPECT_EQ(client.replies(), "250 <ann@x.test>...sender OK\r\n") << line;
    EXPECT_EQ(client.state(), sss_mail) << line;
  }
}

TEST_F(Dispatch, CommandAddCutsHelpIntoLines) {
  struct Case {
    const char *help;
    std::vector<std::string> lines;
  };
  // Empty lines are dropped, so "one\n\ntwo\n" gives two lines. Without any help text the entry is
  // still made, with an empty ring.
  const Case cases[] = {
      {"one\n\ntwo\n", {"one", "two"}},
      {"\n\n", {}},
      {nullptr, {}},
      {"single", {"single"}},
  };
  for (const Case &c : cases) {
    CommandEntry *entry = commandAdd("XHELP", noopHandler, nullptr, 1, c.help);
    ASSERT_NE(entry, nullptr);
    std::vector<std::string> lines;
    for (Link *l = linkNext(entry->help); linkOwner(l); l = linkNext(l))
      lines.push_back(static_cast<char *>(linkOwner(l)));
    EXPECT_EQ(lines, c.lines) << (c.help ? c.help : "(none)");
    // Removes the entry, so that each case starts without an older XHELP in the table.
    tableDeleteEntryByValue(commandTable, entry);
  }
  EXPECT_EQ(commandAdd(nullptr, noopHandler, nullptr, 1, "x"), nullptr);
  EXPECT_EQ(commandAdd("X", nullptr, nullptr, 1, "x"), nullptr);
}

// A command whose table entry cannot be made is left out, and its caller is
// not handed the released entry.
TEST_F(Dispatch, CommandThatCannotBeRegisteredIsLeftOut) {
  {
    // The block ends the squeeze before the lookup below. The one spare node goes to the ring, so
    // it is the table entry that fails.
    PoolSqueeze squeeze(1);  // the help ring's head only
    EXPECT_EQ(commandAdd("XLOST", noopHandler, nullptr, 1, nullptr), nullptr);
  }
  EXPECT_EQ(commandHelp("XLOST"), nullptr);
}

TEST_F(Dispatch, LookupIgnoresCaseAndFindsTheFirstRegistered) {
  // The second entry would answer with quitHandler's reply, so "250 OK" proves that the earlier
  // NOOP was chosen, although this name differs from it only in case.
  CommandEntry *second = commandAdd("noop", quitHandler, nullptr, 1, "second");
  ASSERT_NE(second, nullptr);
  commandAllow(second, sss_init);
  Client &client = connect();
  client.replies();
  client.send("nOoP\r\n");
  EXPECT_EQ(client.replies(), "250 OK\r\n");
  EXPECT_EQ(commandHelp(nullptr), nullptr);
  EXPECT_EQ(commandHelp("NOPE"), nullptr);
  EXPECT_NE(commandHelp("quit"), nullptr);
  EXPECT_NE(commandHelp("noop"), second->help);
}

TEST_F(Dispatch, TracesNameTheCommandAndItsWords) {
  commandDebugLevel = 1;
  Client &client = connect();
  // The capture starts after the connection is made, so only the traces of the three lines sent
  // are compared.
  testing::internal::CaptureStderr();
  client.send("MAIL FROM:<a@b> x\r\n\r\nFROB\r\n");
  // The words are traced even though MAIL is not allowed in this state, and the keyword appears
  // without its colon. The empty line gives "No Name".
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "\tcommand = MAIL FROM <a@b> x\n\tNo Name\n\tNo command for FROB\n");
}

}  // namespace
