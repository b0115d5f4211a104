// tests/queue/control_test.cpp — the control file's reader and writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "queue/control.h"
#include "queue/lock.h"
#include "tests/fakes/temp_root.h"

namespace {

// Checks the control file from raw bytes up to files on disk. The parse tests feed text to the
// reader and look at the resulting fields; the format test sends the writer's text back through
// the same reader. The file tests then read and replace entries in a temporary root, where the
// result depends on the kind of file, the rename and the lock as well as the text.
ControlFile parse(const std::string &text) {
  return controlParse(text.data(), text.size());
}

TEST(ControlParse, LinesKeywordsAndValues) {
  // A DATA keyword with no value counts as no DATA line, so hasData stays false. The keyword must
  // match whole and in upper case, and a later DATA line replaces an earlier one.
  struct Case {
    const char *text;
    bool hasData;
    const char *data;
  };
  const Case cases[] = {
      {"DATA\t/s/D.1\n", true, "/s/D.1"},
      {"DATA /s/D.1\r\n", true, "/s/D.1"},
      {"  DATA\t \t/s/D.1 \t\r", true, "/s/D.1"},  // no final line feed
      {"DATA\t/s/D.1\nDATA\t/s/D.2\n", true, "/s/D.2"},
      {"DATA\t/my spool/D.1\n", true, "/my spool/D.1"},  // the rest of the line
      {"DATA\n", false, ""},
      {"DATA \t\r\n", false, ""},
      {"data\t/s/D.1\n", false, ""},
      {"#DATA\t/s/D.1\n", false, ""},
      {"; DATA /s/D.1\n", false, ""},
      {"DATAX\t/s/D.1\n", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    ControlFile control = parse(c.text);
    EXPECT_EQ(control.hasData, c.hasData) << c.text;
    EXPECT_EQ(control.dataPath, c.data) << c.text;
  }
}

TEST(ControlParse, SenderRecipientsAndBytesOfAnyKind) {
  const char text[] =
      "SENDER\t<old@x>\n"
      "RCPT\t<a@x>\n"
      "X-UNKNOWN\tsomething\n"
      "SENDER\t<bob@x>\n"
      "rcpt\t<lower@x>\n"
      "RCPT  <b@x>\r\n"
      "RCPT\t<n\0ul@x>\n"
      "DELIVERED\tann\n"
      "RCPT\t<a@x>";
  // The length comes from the array, less its final NUL. Going through parse() would build a
  // string that stops at the NUL inside "<n".
  ControlFile control = controlParse(text, sizeof text - 1);
  EXPECT_TRUE(control.hasSender);
  EXPECT_EQ(control.sender, "<bob@x>");
  // Recipients add up in file order and repeats stay, while a second SENDER replaces the first.
  // The lower-case rcpt line is skipped.
  EXPECT_EQ(
      control.recipients,
      (std::vector<std::string>{"<a@x>", "<b@x>", std::string("<n\0ul@x>", 8), "<a@x>"}));
  EXPECT_EQ(control.delivered, std::vector<std::string>{"ann"});
}

TEST(ControlFormat, WritesWhatTheReaderReads) {
  std::string text = controlFormat("/s/D.1", "<>", {"<a@x>", "<a@x>"});
  EXPECT_EQ(text, "DATA\t/s/D.1\nSENDER\t<>\nRCPT\t<a@x>\nRCPT\t<a@x>\n");
  ControlFile back = parse(text);
  EXPECT_EQ(back.dataPath, "/s/D.1");
  EXPECT_EQ(back.sender, "<>");
  EXPECT_EQ(back.recipients, (std::vector<std::string>{"<a@x>", "<a@x>"}));

  // The fourth argument adds one DELIVERED line per name after the recipients; the call above
  // omits it and gets none.
  text = controlFormat("/s/D.1", "<>", {"<a@x>"}, {"ann", "bob"});
  EXPECT_EQ(text,
            "DATA\t/s/D.1\nSENDER\t<>\nRCPT\t<a@x>\nDELIVERED\tann\nDELIVERED\tbob\n");
  EXPECT_EQ(parse(text).delivered, (std::vector<std::string>{"ann", "bob"}));
}

TEST(ControlFiles, ReadRefusesWhatIsNoPlainFile) {
  TempRoot root;
  std::string dir = root.dir() + "/var/spool/mailq/incoming";
  root.write("var/spool/mailq/incoming/target", "DATA\t/s/D.1\n");
  // The link points to a readable control file, so the refusal can only come from the link itself.
  ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/C.link").c_str()), 0);
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo((dir + "/C.fifo").c_str(), 0600), 0);
  ControlFile control;
  EXPECT_EQ(controlRead((dir + "/C.link").c_str(), &control), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(controlRead((dir + "/C.fifo").c_str(), &control), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(controlRead((dir + "/C.none").c_str(), &control), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(controlRead((dir + "/target").c_str(), &control), 0);
  EXPECT_EQ(control.dataPath, "/s/D.1");
}

TEST(ControlFiles, ReplaceLeavesTheNewFileAlone) {
  TempRoot root;
  std::string dir = root.dir() + "/var/spool/mailq/incoming";
  root.write("var/spool/mailq/incoming/C.test", "old text\n");
  // Only the strings are set, not hasData or hasSender, and both lines are still written.
  ControlFile control;
  control.dataPath = "/s/D.1";
  control.sender = "<>";
  control.recipients = {"<b@x>"};
  std::string failed;
  ASSERT_EQ(controlReplace((dir + "/C.test").c_str(), control, &failed), 0) << failed;
  EXPECT_EQ(root.read("var/spool/mailq/incoming/C.test"),
            "DATA\t/s/D.1\nSENDER\t<>\nRCPT\t<b@x>\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/C.test").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // No temporary T. file may stay beside the replaced one.
  EXPECT_EQ(TempRoot::namesIn(dir), std::vector<std::string>{"C.test"});

  // A directory that cannot take the new file leaves the old one standing.
  EXPECT_EQ(controlReplace((root.dir() + "/no/such/C.test").c_str(), control, &failed),
            -1);
  // Position 0 means the message begins with the temporary file's path, not the name being
  // replaced.
  EXPECT_EQ(failed.rfind(root.dir() + "/no/such/T.", 0), 0u) << failed;
}

// An agent's lock goes with its rewrite: the new file is locked under the
// name before any other process can open it.
TEST(ControlFiles, ReplaceCanKeepTheLockOnTheNewFile) {
  TempRoot root;
  const std::string path = root.dir() + "/var/spool/mailq/incoming/C.test";
  root.write("var/spool/mailq/incoming/C.test", "old text\n");
  int held = -1;
  ASSERT_EQ(controlLock(path.c_str(), &held), kControlLocked);
  ControlFile control;
  control.dataPath = "/s/D.1";
  std::string failed;
  int moved = -1;
  ASSERT_EQ(controlReplace(path.c_str(), control, &failed, &moved), 0) << failed;
  ASSERT_GE(moved, 0);
  close(held);  // the old file's lock: nobody reads that file any more
  int other = -1;
  // With the old descriptor closed, only a lock held through moved can make the new file busy.
  EXPECT_EQ(controlLock(path.c_str(), &other), kControlBusy);
  close(moved);
  EXPECT_EQ(controlLock(path.c_str(), &other), kControlLocked);
  close(other);
}

}  // namespace
