// tests/agent/control_test.cpp — reading and rewriting the control file.
#include "agent/control.h"

#include <dirent.h>

#include "agent_fixture.h"

namespace {

// Keys match by case and as whole words, so "rcpt" and "RCPTX" add nobody, while spaces separate a
// key from its value as well as a tab does. The second DATA line wins over the first, a carriage
// return is dropped from the value, and a repeated recipient stays twice, in file order.
TEST(ControlParse, ToleratesLineEndsBlankAndUnknownLines) {
  ControlFile control = controlParse(
      "DATA\t/spool/D.old\n"
      "DATA\t/spool/D.1\r\n"
      "\n"
      "\r\n"
      "SENDER\t<bob@example.test>\r\n"
      "X-UNKNOWN\tsomething\n"
      "rcpt\t<lower@example.test>\n"
      "RCPT\t<alice@example.test>\n"
      "RCPT  <carol@example.test>\n"
      "RCPTX\t<nobody@example.test>\n"
      "RCPT\t<alice@example.test>");  // no final line feed
  EXPECT_EQ(control.dataPath, "/spool/D.1");
  EXPECT_EQ(control.sender, "<bob@example.test>");
  EXPECT_EQ(control.recipients,
            (std::vector<std::string>{"<alice@example.test>",
                                      "<carol@example.test>",
                                      "<alice@example.test>"}));
}

using ControlRewrite = AgentRoot;

TEST_F(ControlRewrite, ReplacesTheFileWithTheRemainingRecipients) {
  writeFile(controlPath_, "old text\n");
  ControlFile control;
  control.dataPath = dataPath_;
  control.sender = "<>";
  control.recipients = {"<a@x>", "<b@x>", "<c@x>"};
  // The list passed here is what gets written, not control.recipients: a and c disappear, and b,
  // given twice, appears twice.
  ASSERT_EQ(controlRewrite(controlPath_.c_str(), control, {"<b@x>", "<b@x>"}),
            0);
  EXPECT_EQ(readFile(controlPath_), controlText("<>", {"<b@x>", "<b@x>"}));

  struct stat st;
  ASSERT_EQ(stat(controlPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Nothing but the control file is left in its directory.
  DIR *dir = opendir((root_ + "/var/spool/mailq/incoming").c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  // Skips "." and "..", and with them every other dot name.
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{"C.test"});
}

}  // namespace
