// tests/tools/durable_order_test.cpp — berthctl's durable steps in order:
// hold and release rename exclusively and sync the directory before they
// report; delete has the control file's removal on disk before the data
// file goes, and both on disk before it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "tests/fakes/durable_order.h"
#include "tests/fakes/temp_root.h"
#include "tools/berthctl/commands.h"

namespace {

const char kId[] = "abc123";

struct ActionCase {
  const char *action;
  const char *queuedAs;  // the control file's prefix before the action
  int (*command)(const char *, int, char **);
  std::vector<OrderRule> rules;
};

TEST(BerthctlOrder, EachActionSyncsBeforeItReports) {
  const std::string queued = std::string("mailq/incoming/C.") + kId;
  const std::string held = std::string("mailq/incoming/H.") + kId;
  const std::string reported = "reported";
  const ActionCase cases[] = {
      {"hold",
       "C.",
       commandHold,
       {{renamedExclusive(held), syncDir("mailq/incoming")},
        {syncDir("mailq/incoming"), marked(reported)}}},
      {"release",
       "H.",
       commandRelease,
       {{renamedExclusive(queued), syncDir("mailq/incoming")},
        {syncDir("mailq/incoming"), marked(reported)}}},
      {"delete",
       "C.",
       commandDelete,
       {{removed(queued), syncDir("mailq/incoming")},
        {syncDir("mailq/incoming"), removed("mailq/data/D.")},
        {removed("mailq/data/D."), syncDir("mailq/data")},
        {syncDir("mailq/data"), marked(reported)}}},
  };
  for (const ActionCase &c : cases) {
    SCOPED_TRACE(c.action);
    TempRoot root("berthctl");
    const std::string data = root.path("var/spool/mailq/data/D.") + kId;
    root.write(std::string("var/spool/mailq/data/D.") + kId, "Subject: x\n\nx\n");
    root.write(std::string("var/spool/mailq/incoming/") + c.queuedAs + kId,
               "DATA\t" + data + "\nSENDER\t<a@b.example>\nRCPT\t<c@d.example>\n");
    std::string action = c.action, id = kId;
    char *argv[] = {action.data(), id.data(), nullptr};
    SyncSpy spy;
    EXPECT_EQ(c.command("berthctl", 2, argv), 0);
    spy.mark(reported);
    EXPECT_EQ(orderBroken(spy.steps(), c.rules), "");
  }
}

}  // namespace
