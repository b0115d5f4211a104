// tests/spool/transaction_test.cpp — MAIL, RCPT and DATA, the data lines,
// the end of the data and the control file.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "spool/transaction.h"
#include "tests/spool/spool_fixture.h"

namespace {

const char kRefused[] = "451 Requested action aborted: local error in processing\r\n";

}  // namespace

class TransactionTest : public SpoolTest {
 protected:
  // MAIL, answered once its data file exists.
  ServerState mail(const char *sender) {
    List *args = sender ? argList({sender}) : argList({});
    session_.state =
        mailHandler(const_cast<char *>("MAIL"), session_.state, &session_, args);
    listFree(args);
    EXPECT_TRUE(settle());
    return session_.state;
  }
  ServerState rcpt(const char *recipient) {
    List *args = recipient ? argList({recipient}) : argList({});
    ServerState next =
        rcptHandler(const_cast<char *>("RCPT"), session_.state, &session_, args);
    listFree(args);
    return session_.state = next;
  }
  ServerState data() {
    List *args = argList({});
    ServerState next =
        dataHandler(const_cast<char *>("DATA"), session_.state, &session_, args);
    listFree(args);
    return session_.state = next;
  }
  void line(const std::string &text) {
    std::string copy = text;
    handleDataLine(&session_, copy.data());
  }
  // MAIL, RCPT for each recipient and DATA, the replies read.
  void open(std::initializer_list<const char *> recipients = {"<c@d.example>"}) {
    ASSERT_EQ(mail("<a@b.example>"), sss_mail);
    for (const char *r : recipients) ASSERT_EQ(rcpt(r), sss_rcpt);
    ASSERT_EQ(data(), sss_data);
    replies();
  }
  // The data file's content after its Received line.
  static std::string body(const std::string &path) {
    std::string content = readFile(path);
    return content.substr(content.find('\n') + 1);
  }
  std::string onlyFile(const std::string &dir) {
    auto names = TempRoot::namesIn(dir);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : dir + "/" + names[0];
  }
};

TEST_F(TransactionTest, RepliesOfTheTransactionCommands) {
  EXPECT_EQ(mail(nullptr), sss_ready);
  EXPECT_EQ(replies(), "501 No Sender specified.\r\n");
  EXPECT_EQ(rcpt("<c@d>"), sss_ready);
  EXPECT_EQ(replies(), "503 Bad sequence of commands.\r\n");

  List *args = argList({"<a@b.example>", "SIZE=10"});  // extra words ignored
  mailHandler(const_cast<char *>("MAIL"), sss_ready, &session_, args);
  listFree(args);
  ASSERT_TRUE(settle());
  EXPECT_EQ(session_.state, sss_mail);
  EXPECT_EQ(replies(), "250 <a@b.example>...sender OK\r\n");
  ASSERT_NE(session_.message, nullptr);

  EXPECT_EQ(rcpt(nullptr), sss_mail);
  EXPECT_EQ(replies(), "501 No recipient specified.\r\n");
  EXPECT_EQ(rcpt("<c@d.example>"), sss_rcpt);
  EXPECT_EQ(replies(), "250 <c@d.example>...Recipient OK.\r\n");
  EXPECT_EQ(data(), sss_data);
  EXPECT_EQ(replies(), "354 Enter mail, end with a \".\" on a line by itself.\r\n");
  EXPECT_EQ(session_.timeout, 0);
}

// MAIL is answered once its data file exists: until then the session waits
// (no reply, its connection held, the state unchanged), and the file is
// there before the reply goes out.
TEST_F(TransactionTest, MailIsAnsweredOnceItsDataFileExists) {
  List *args = argList({"<a@b.example>"});
  EXPECT_EQ(mailHandler(const_cast<char *>("MAIL"), sss_ready, &session_, args),
            sss_ready);
  listFree(args);
  EXPECT_TRUE(sessionWaits(&session_));
  EXPECT_TRUE(conn_.held);
  // The file worker makes the file; what it hands back is not run yet.
  waitUntil([this] { return !TempRoot::namesIn(dataDir()).empty(); });
  ASSERT_EQ(TempRoot::namesIn(dataDir()).size(), 1u);
  EXPECT_EQ(replies(), "");
  EXPECT_EQ(session_.message, nullptr);
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 <a@b.example>...sender OK\r\n");
  EXPECT_EQ(session_.state, sss_mail);
  EXPECT_NE(session_.transactionStart, 0);  // the transaction's clock runs
  ASSERT_NE(session_.message, nullptr);
  EXPECT_EQ(dataDir() + "/" + TempRoot::namesIn(dataDir())[0],
            spoolPath(session_.message));
  EXPECT_FALSE(sessionWaits(&session_));
  EXPECT_FALSE(conn_.held);
}

TEST_F(TransactionTest, MailWithoutADataFileIsRefused) {
  std::filesystem::remove(dataDir());
  EXPECT_EQ(mail("<a@b>"), sss_ready);
  EXPECT_EQ(replies(), "452 Out of memory\r\n");
  EXPECT_EQ(session_.message, nullptr);
}

TEST_F(TransactionTest, DataLinesAndTheDotRules) {
  tickTime = 5000;
  open();
  std::string path = spoolPath(session_.message);
  for (const char *text : {"..", ". ", "QUIT", ".x", "", "plain"}) line(text);
  EXPECT_EQ(session_.state, sss_data);
  EXPECT_EQ(session_.timeout, 5000 + 240);
  EXPECT_EQ(replies(), "");
  line(".");
  EXPECT_EQ(session_.state, sss_ready);
  EXPECT_EQ(session_.timeout, 5000 + 600);
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(body(path), ".\n \nQUIT\nx\n\nplain\n");
}

TEST_F(TransactionTest, DotAloneQueuesOnlyTheReceivedLine) {
  open();
  std::string path = spoolPath(session_.message);
  line(".");
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(body(path), "");
  // MAIL is accepted again at once.
  EXPECT_EQ(mail("<next@b>"), sss_mail);
}

// After "250 OK" the message is queued: a complete C. file, no T. file, the
// data file in its place, both 0660, and the delivery started for them. The
// agent exits 1, which leaves both files for inspection.
TEST_F(TransactionTest, QueuedMessageHasItsControlFile) {
  installAgent(1);
  open({"<c@d.example>", "<c@d.example>", "<e@f.example>"});
  std::string dataPath = spoolPath(session_.message);
  line("hello");
  line(".");
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  EXPECT_EQ(session_.message, nullptr);
  EXPECT_TRUE(
      wasLogged("queued message from <a@b.example>, to { <c@d.example> "
                "<c@d.example> <e@f.example> }"));
  ASSERT_TRUE(waitForJobs());

  std::string controlPath = onlyFile(controlDir());
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"vudeZararad -C " + controlPath});
  EXPECT_EQ(controlPath.rfind(controlDir() + "/C.", 0), 0u);
  EXPECT_EQ(readFile(controlPath), "DATA\t" + dataPath +
                                       "\nSENDER\t<a@b.example>\n"
                                       "RCPT\t<c@d.example>\nRCPT\t<c@d.example>\n"
                                       "RCPT\t<e@f.example>\n");
  EXPECT_EQ(onlyFile(dataDir()), dataPath);
  EXPECT_EQ(body(dataPath), "hello\n");
  EXPECT_EQ(permissionsOf(controlPath), 0660u);
  EXPECT_EQ(permissionsOf(dataPath), 0660u);
}

TEST_F(TransactionTest, LongTextsAreCutInRepliesAndLogButNotInTheControlFile) {
  installAgent(1);  // the control file stays to be read
  std::string longName = "<" + std::string(5000, 'r') + "@d>";
  ASSERT_EQ(mail("<a@b>"), sss_mail);
  replies();
  ASSERT_EQ(rcpt(longName.c_str()), sss_rcpt);
  EXPECT_EQ(replies(), "250 " + longName.substr(0, 507) + "\r\n");
  ASSERT_EQ(rcpt("<last@d>"), sss_rcpt);
  ASSERT_EQ(data(), sss_data);
  line(".");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(waitForJobs());

  // The daemon logs the agent's command line after the queued text.
  std::string queued;
  for (const std::string &text : loggedTexts())
    if (text.rfind("queued message from", 0) == 0) queued = text;
  EXPECT_EQ(queued.size(), 4095u);
  EXPECT_EQ(queued.rfind("queued message from <a@b>, to { <rrr", 0), 0u);
  EXPECT_EQ(queued.back(), '}');
  std::string control = readFile(onlyFile(controlDir()));
  EXPECT_NE(control.find("RCPT\t" + longName + "\nRCPT\t<last@d>\n"), std::string::npos);
}

TEST_F(TransactionTest, WriteFailureDiscardsTheRestAndRefuses) {
  open();
  std::string path = spoolPath(session_.message);
  // The data file's stream now writes to a full device, unbuffered.
  Message *message = session_.message;
  fclose(message->stream);
  message->stream = fopen("/dev/full", "w");
  ASSERT_NE(message->stream, nullptr);
  setvbuf(message->stream, nullptr, _IONBF, 0);

  line("lost");
  EXPECT_EQ(session_.state, sss_dataError);
  line("QUIT");
  EXPECT_EQ(session_.state, sss_dataError);
  EXPECT_EQ(replies(), "");
  line(".");
  EXPECT_EQ(session_.state, sss_ready);
  EXPECT_EQ(replies(), kRefused);
  EXPECT_TRUE(wasLogged("state == sss_dataError"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
  EXPECT_EQ(session_.message, nullptr);
  EXPECT_EQ(mail("<again@b>"), sss_mail);
}

// Lines that only reached the stream's buffer are not on disk: when the
// final flush fails, the message is refused instead of acknowledged.
TEST_F(TransactionTest, FailedFinalFlushRefusesTheMessage) {
  open();
  std::string path = spoolPath(session_.message);
  Message *message = session_.message;
  fclose(message->stream);
  message->stream = fopen("/dev/full", "w");  // buffered: writes still succeed
  ASSERT_NE(message->stream, nullptr);
  line("buffered");
  EXPECT_EQ(session_.state, sss_data);
  line(".");
  EXPECT_EQ(replies(), kRefused);
  EXPECT_EQ(loggedTexts().back(), "state == sss_dataError");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
}

// A control file that cannot be written completely is refused and leaves
// neither file: here the file size limit stops its long RCPT line.
TEST_F(TransactionTest, ControlFileFailureLeavesNoFiles) {
  open({("<" + std::string(8000, 'r') + "@d>").c_str()});
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  line(".");
  ASSERT_TRUE(settle());  // the commit worker writes the file
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(replies(), kRefused);
  EXPECT_TRUE(wasLogged("state == sss_dataError"));
  // The cause is logged too: the path of the "T." file and the error.
  EXPECT_TRUE(
      std::any_of(loggedTexts().begin(), loggedTexts().end(), [&](const std::string &t) {
        return t.rfind(controlDir() + "/T.", 0) == 0 &&
               t.find(": File too large") != std::string::npos;
      }));
  EXPECT_FALSE(std::any_of(
      loggedTexts().begin(), loggedTexts().end(),
      [](const std::string &t) { return t.rfind("queued message", 0) == 0; }));
  EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty());
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
  EXPECT_EQ(countJobs(jobsByPath), 0);
}

// Without the control directory the "T." file cannot be made: its fixed
// text, then the cause, then the refusal, and no data file is left.
TEST_F(TransactionTest, NoControlFileRefusesTheMessage) {
  open();
  std::filesystem::remove(controlDir());
  loggedTexts().clear();
  line(".");
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), kRefused);
  const auto &logged = loggedTexts();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "failed to fopen() T file");
  EXPECT_EQ(logged[1].rfind(controlDir() + "/T.", 0), 0u);
  EXPECT_NE(logged[1].find(": No such file or directory"), std::string::npos);
  EXPECT_EQ(logged[2], "state == sss_dataError");
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
}

// A long message goes to the disk as it arrives, a chunk at a time: while
// two chunks wait to be written the connection is not read, and it is read
// again once they are; the data file gets every byte.
TEST_F(TransactionTest, LongMessageIsWrittenAsItArrives) {
  installAgent(1);  // the queued message stays to be read
  open();
  std::string path = spoolPath(session_.message);
  const std::string row(999, 'x');
  size_t lines = 0;
  while (!conn_.held && lines < 1000) {
    line(row);
    ++lines;
  }
  EXPECT_TRUE(conn_.held);
  EXPECT_LT(lines, 200u);  // two chunks of 64 KiB
  ASSERT_TRUE(settle());
  EXPECT_FALSE(conn_.held);
  line(".");
  ASSERT_TRUE(settle());
  EXPECT_EQ(replies(), "250 OK\r\n");
  std::string expected;
  for (size_t i = 0; i < lines; ++i) expected += row + "\n";
  EXPECT_EQ(body(path), expected);
}

// A write of the message text that fails on the worker, in the middle of a
// long message or with the last text at the end of the data: 451, and
// neither file is left.
TEST_F(TransactionTest, AFailedWriteOnAWorkerRefusesAndLeavesNoFile) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (size_t count : {size_t{200}, size_t{1}}) {
    open();
    std::string path = spoolPath(session_.message);
    ASSERT_GE(dup3(full, session_.message->sink->fd, O_CLOEXEC), 0);
    loggedTexts().clear();
    for (size_t i = 0; i < count; ++i) {
      line(std::string(999, 'y'));
      if (conn_.held) {
        ASSERT_TRUE(settle());
      }
    }
    line(".");
    ASSERT_TRUE(settle());
    EXPECT_EQ(replies(), kRefused) << count;
    EXPECT_EQ(loggedTexts().back(), "state == sss_dataError") << count;
    EXPECT_FALSE(std::filesystem::exists(path)) << count;
    EXPECT_TRUE(TempRoot::namesIn(controlDir()).empty()) << count;
    EXPECT_EQ(session_.state, sss_ready);
  }
  close(full);
}
