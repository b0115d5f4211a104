// tests/spool/message_test.cpp — the Received line, the spool-file
// primitives and the message record's life.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "queue/names.h"
#include "spool/spares.h"
#include "spool/transaction.h"
#include "tests/spool/spool_fixture.h"

namespace {

// A zone with daylight saving time: the system's database when it has one,
// else the same rules as a POSIX string.
void useEasternTime() {
  if (access("/usr/share/zoneinfo/America/New_York", R_OK) == 0)
    setenv("TZ", "America/New_York", 1);
  else
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // POSIX lets localtime_r skip reading TZ, so tzset makes the new zone take effect before any
  // conversion. The setting belongs to the process and stays in force after the calling test ends.
  tzset();
}

// Takes the month as 1 to 12 and the full year, which struct tm counts from 0 and from 1900.
// timegm ignores TZ, so the result is the same before and after useEasternTime.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The conversion uses the zone in force, so a test that compares the stamp has to call
// useEasternTime first.
std::string receivedLine(time_t when, const char *helo = "client.example") {
  struct tm local {};
  localtime_r(&when, &local);
  char buf[1024];
  formatReceivedLine(buf, sizeof buf, helo, "berth.example.test", &local);
  return buf;
}

// Returns sss_quit so that a result taken from this function differs from the sss_ready that
// messageDone gives without a message or a function.
ServerState doneStub(Message *, ServerState, ConnData *) { return sss_quit; }

// In the Eastern zone this is 09:00:07 EST, five hours behind UTC.
time_t fixedNow() { return utc(2005, 3, 9, 14, 0, 7); }

}  // namespace

TEST(ReceivedLine, StampsLocalTimeAndZone) {
  useEasternTime();
  struct Case {
    time_t when;
    const char *stamp;
  };
  // Each date falls in the same half of the year under the zone database and under the POSIX rule,
  // so both give one answer. In July the offset is four hours, 16:30:59 becoming 12:30:59; in
  // winter it is five, which takes 1 January 04:59:59 back to 31 December 2024.
  const Case cases[] = {
      {utc(2005, 3, 9, 14, 0, 7), "9 MAR 05 09:00:07 EST"},
      {utc(1996, 3, 5, 14, 5, 3), "5 MAR 96 09:05:03 EST"},
      {utc(2005, 7, 4, 16, 30, 59), "4 JUL 05 12:30:59 EDT"},
      {utc(2010, 10, 1, 12, 0, 0), "1 OCT 10 08:00:00 EDT"},
      {utc(2025, 1, 1, 4, 59, 59), "31 DEC 24 23:59:59 EST"},  // local day before
  };
  for (const Case &c : cases)
    EXPECT_EQ(receivedLine(c.when),
              std::string("Received: from client.example by berth.example.test ; ") +
                  c.stamp + "\n");
}

TEST(ReceivedLine, FallsBackToZoneNamesWithoutTmZone) {
  useEasternTime();
  struct tm t {};
  t.tm_mday = 9;
  t.tm_mon = 10;
  t.tm_year = 105;
  // 9 November lies outside daylight saving time, so the expected EDT shows that this flag picks
  // the name, not the date.
  t.tm_isdst = 1;
  t.tm_zone = nullptr;
  char buf[1024];
  formatReceivedLine(buf, sizeof buf, "h", "n", &t);
  EXPECT_STREQ(buf, "Received: from h by n ; 9 NOV 05 00:00:00 EDT\n");
}

TEST(ReceivedLine, HugeHeloIsCutAndStillEndsTheLine) {
  std::string helo(3000, 'h');
  std::string line = receivedLine(fixedNow(), helo.c_str());
  // 1023 is the 1024-byte buffer less its terminating null. The newline has to survive the cut, or
  // the next text in the data file would join this header line.
  ASSERT_EQ(line.size(), 1023u);
  EXPECT_EQ(line.rfind("Received: from hhhh", 0), 0u);
  EXPECT_EQ(line.back(), '\n');
}

// The extended dialogue's trace line: clauses folded one a line, four-digit
// year and numeric zone, TLS only when there is TLS, "for" only for one
// recipient.
TEST(TraceLine, ClausesAndDate) {
  useEasternTime();
  struct Case {
    TraceFacts facts;
    time_t when;
    const char *line;
  };
  const Case cases[] = {
      {{"client.example (192.0.2.7)", "192.0.2.7", "berth.example.test", nullptr, nullptr,
        "Ab12Cd", "<bob@example.test>"},
       utc(2005, 3, 9, 14, 0, 7),
       "Received: from client.example (192.0.2.7)\n\tby berth.example.test with ESMTP\n"
       "\tid Ab12Cd for <bob@example.test>;\n\tWed, 09 Mar 2005 09:00:07 -0500\n"},
      {{"::1", "::1", "n", "TLSv1.3", "TLS_AES_256_GCM_SHA384", "x1", nullptr},
       utc(2005, 7, 4, 16, 30, 59),
       "Received: from ::1 (::1)\n\tby n with ESMTPS (TLSv1.3 TLS_AES_256_GCM_SHA384)\n"
       "\tid x1;\n\tMon, 04 Jul 2005 12:30:59 -0400\n"},
      {{"c (10.0.0.1)", "10.0.0.1", "n", nullptr, nullptr, "x2", "bob"},
       utc(2025, 1, 1, 4, 59, 59),
       "Received: from c (10.0.0.1)\n\tby n with ESMTP\n\tid x2 for <bob>;\n"
       "\tTue, 31 Dec 2024 23:59:59 -0500\n"},
  };
  for (const Case &c : cases) {
    struct tm local {};
    localtime_r(&c.when, &local);
    EXPECT_EQ(formatTraceLine(c.facts, &local), c.line);
  }
  setenv("TZ", "Asia/Kolkata", 1);  // a zone half an hour off the hour
  tzset();
  struct tm local {};
  time_t when = utc(2027, 1, 1, 0, 0, 0);
  localtime_r(&when, &local);
  std::string line = formatTraceLine(
      TraceFacts{"c", "c", "n", nullptr, nullptr, "i", std::string(500, 'r').c_str()},
      &local);
  EXPECT_EQ(line.find(" for "), std::string::npos) << "a recipient too long is left out";
  if (local.tm_gmtoff == 19800) {
    EXPECT_NE(line.find("Fri, 01 Jan 2027 05:30:00 +0530"), std::string::npos) << line;
  }
}

// Spares are made without a name, so the directory shows nothing; one gets
// its name when it is needed, with the bits 0660. Without a spare the file
// is made by name.
TEST_F(SpoolTest, SparesAreNamedWhenNeeded) {
  EXPECT_EQ(spareTake(dataDir()), -1);  // none ready: more are made
  ASSERT_TRUE(settle());
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
  for (bool spare : {true, false}) {
    int fd = spare ? spareTake(dataDir()) : -1;
    if (spare) {
      ASSERT_GE(fd, 0);
    }
    std::string path;
    // The descriptor is passed by address because the second pass starts with -1 and must get back
    // that of the file made by name.
    ASSERT_EQ(spareName(&fd, dataDir(), "D.", &path), 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "text\n", 5), 5);
    close(fd);
    EXPECT_EQ(path.rfind(dataDir() + "/D.", 0), 0u);
    EXPECT_EQ(readFile(path), "text\n");
    EXPECT_EQ(permissionsOf(path), 0660u);
    std::filesystem::remove(path);
  }
}

TEST_F(SpoolTest, SpoolOpenNeverOpensAnExistingFile) {
  std::string path = dataDir() + "/D.taken";
  writeFile(path, "keep me\n");
  // 0644 differs from the 0660 of a new spool file, so a changed mode on the existing file would
  // show as well.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(spoolOpen(path.c_str()), -1);
  EXPECT_EQ(readFile(path), "keep me\n");
  EXPECT_EQ(permissionsOf(path), 0644u);
}

TEST_F(SpoolTest, SpoolOpenGivesExactly0660AndLeavesTheMask) {
  // Applied to 0660, the mask 077 would leave 0600 and 0777 would leave nothing, so the exact mode
  // cannot come from the create call's mode alone.
  for (mode_t mask : {mode_t(077), mode_t(0), mode_t(0777)}) {
    std::string path = dataDir() + "/D.mask" + std::to_string(mask);
    umask(mask);
    int fd = spoolOpen(path.c_str());
    // umask returns the mask it replaces, so this one call checks that spoolOpen put the mask back
    // and sets an ordinary one again.
    EXPECT_EQ(umask(022), mask);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(permissionsOf(path), 0660u) << std::oct << mask;
  }
  // A failed create leaves the mask alone too.
  umask(027);
  EXPECT_EQ(spoolOpen((root_ + "/missing/D.x").c_str()), -1);
  EXPECT_EQ(umask(022), mode_t(027));
}

// Once the mask is narrowed (in a child, so that this process keeps its
// own), its other bits stay, and a spool file gets exactly 0660 from its
// creation.
TEST_F(SpoolTest, NarrowedMaskGivesSpoolFilesTheirModeAndKeepsItsOtherBits) {
  std::string path = dataDir() + "/D.narrow";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    umask(077);
    spoolMaskNarrow();
    bool ok = spoolMaskNarrowed() && umask(017) == mode_t(017);
    int fd = spoolOpen(path.c_str());
    _exit(ok && fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(permissionsOf(path), 0660u);
}

TEST_F(SpoolTest, NewMessageStartsItsDataFileWithTheReceivedLine) {
  useEasternTime();
  // The clock is set before the message is opened because the Received line takes its time from
  // it. TearDown puts the real clock back.
  clockSet(fixedNow);
  Message *message = openMessage("<a@b.example>", doneStub);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->session, &session_);
  EXPECT_EQ(session_.message, nullptr);  // the caller attaches it
  EXPECT_TRUE(wasLogged("incoming message from <a@b.example> via 127.0.0.1."));
  std::string path = spoolPath(message);
  EXPECT_EQ(permissionsOf(path), 0660u);
  // Close-on-exec keeps a delivery agent started meanwhile from inheriting the open data file.
  EXPECT_NE(fcntl(message->sink->fd, F_GETFD) & FD_CLOEXEC, 0);

  // The file is read only after the flush and settle, since a worker does the writing, and before
  // messageFree, which removes the file of a message that was not accepted.
  messageFlush(message);
  ASSERT_TRUE(settle());
  EXPECT_EQ(readFile(path),
            "Received: from client.example by berth.example.test ; "
            "9 MAR 05 09:00:07 EST\n");
  messageFree(message);
}

TEST_F(SpoolTest, MessageReleasedBeforeTheEndLeavesNoFile) {
  Message *message = openMessage("<a@b>", doneStub);
  ASSERT_NE(message, nullptr);
  connDataMessageSet(&session_, message);
  EXPECT_EQ(messageAddRecipient(message, "<c@d>"), 0);
  EXPECT_EQ(messageWrite(message, "text\n"), 0);
  messageFlush(message);  // a write still outstanding when it goes
  EXPECT_EQ(TempRoot::namesIn(dataDir()).size(), 1u);
  messageFree(message);
  // Freeing also clears the session's pointer; otherwise TearDown would free the same message
  // again.
  EXPECT_EQ(session_.message, nullptr);
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
}

TEST_F(SpoolTest, AcceptedMessageKeepsItsFileWithTheLastLine) {
  Message *message = openMessage("<a@b>", doneStub);
  ASSERT_NE(message, nullptr);
  // The path is copied now because the message is not to be used after messageAccept.
  std::string path = spoolPath(message);
  EXPECT_EQ(messageWrite(message, "first\n"), 0);
  EXPECT_EQ(messageWrite(message, ""), 0);
  EXPECT_EQ(messageWrite(message, "last\n"), 0);
  messageAccept(message);
  ASSERT_TRUE(settle());
  std::string content = readFile(path);
  EXPECT_EQ(content.rfind("Received: ", 0), 0u);
  EXPECT_EQ(content.substr(content.find('\n') + 1), "first\nlast\n");
}

TEST_F(SpoolTest, MessageCreationFailures) {
  auto opened = [](ConnData *, Message *, int) {};
  EXPECT_EQ(messageNew(&session_, nullptr, doneStub, opened), nullptr);
  EXPECT_EQ(messageNew(&session_, "<a@b>", nullptr, opened), nullptr);
  EXPECT_EQ(messageNew(&session_, "<a@b>", doneStub, nullptr), nullptr);
  EXPECT_EQ(loggedTexts(), (std::vector<std::string>{"NULL variable.", "NULL variable.",
                                                     "NULL variable."}));

  // Without the data directory the file cannot be made: the error text and
  // the path are logged.
  std::filesystem::remove(dataDir());
  loggedTexts().clear();
  EXPECT_EQ(openMessage("<a@b>", doneStub), nullptr);
  ASSERT_EQ(loggedTexts().size(), 2u);
  EXPECT_EQ(loggedTexts()[0], "No such file or directory");
  EXPECT_EQ(loggedTexts()[1].rfind(dataDir() + "/D.", 0), 0u);
  // Logs and incoming
  EXPECT_TRUE(TempRoot::namesIn(root_ + "/var/spool/mailq").size() == 2);
}

TEST_F(SpoolTest, MessageOperationsToleratingMissingParts) {
  EXPECT_EQ(messageAddRecipient(nullptr, "<c@d>"), 1);
  EXPECT_EQ(messageWrite(nullptr, "text"), 0);
  EXPECT_EQ(messageDone(nullptr, sss_data), sss_ready);

  Message *message = openMessage("<a@b>", doneStub);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(messageAddRecipient(message, nullptr), 1);
  void *item = nullptr;
  // listGetNext returns 1 at the end of the list, so the refused null recipient was not added.
  EXPECT_EQ(listGetNext(messageRecipients(message), &item), 1);
  EXPECT_EQ(messageDone(message, sss_data), sss_quit);  // its doneFunc decides

  // Without a completion function the message is released: no file.
  message->doneFunc = nullptr;
  // This call frees the message, so the pointer must not be used afterwards. The session never
  // held it, so TearDown has nothing to free.
  EXPECT_EQ(messageDone(message, sss_data), sss_ready);
  EXPECT_TRUE(TempRoot::namesIn(dataDir()).empty());
}
