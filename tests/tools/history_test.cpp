// tests/tools/history_test.cpp — delivery attempts and the last cause, read
// back from activity-log lines.
#include <gtest/gtest.h>

#include <string>

#include "tools/berthctl/history.h"

namespace {

// Every well-formed line carries this same stamp, so time cannot decide which deferral is the
// last.
const char kTime[] = "Mon Dec 21 03:20:19 2026";

std::string line(int pid, const std::string &text) {
  return std::to_string(pid) + " " + kTime + ": " + text + "\n";
}

TEST(DeliveryLog, CountsRunsAndKeepsTheLastDeferral) {
  const std::string dir = "/r/var/spool/mailq/incoming/";
  const std::string log =
      line(10, "vudeZararad -C " + dir + "C.abc") +
      line(10, "deferred C.abc from <a@b> to <u@x>: /r/var/mail/u: Permission denied") +
      line(10, "delivered C.abc from <a@b> to <v@x>: /r/var/mail/v") +
      line(11, "incoming message from <z@b> via 127.0.0.1.") +   // another kind
      line(12, "deferred C.other from <a@b> to <u@x>: other") +  // another message
      line(13, "vudeZararad -C " + dir + "C.abc") +              // started, no outcome
      line(14, "deferred C.abc from <a@b> to <u@x>: disk: full: really") +
      line(15, "deferred C.abc from <q@b> to <u@x>: the name reused") +  // another sender
      std::to_string(16) + " garbled: deferred C.abc from <a@b> to <u@x>: no\n" +
      line(17, "deferred C.abc from <a@b> to <x: y>: colon: in the recipient") +
      line(18, "deferred C.esc from <a\\x1bb> to <u@x>: escaped as logged");
  DeliveryLog parsed = DeliveryLog::parse(log);

  DeliveryHistory h = parsed.historyOf("abc", "<a@b>", {"<u@x>"});
  // The four runs are pids 10, 13, 14 and 17. Pid 10 counts once despite its three lines, and pid
  // 13 counts although it logged no outcome.
  EXPECT_EQ(h.attempts, 4);
  ASSERT_TRUE(h.lastCause);
  // With <x: y> not among the recipients given, the text splits at the first colon and blank,
  // inside the address.
  EXPECT_EQ(*h.lastCause, "y>: colon: in the recipient");  // not a recipient named

  h = parsed.historyOf("abc", "<a@b>", {"<u@x>", "<x: y>"});
  // Now the whole address is matched first, so the cause starts after it and keeps its own colon.
  EXPECT_EQ(*h.lastCause, "colon: in the recipient");

  // The log holds the escape byte as the four characters \x1b, yet the raw sender must match. The
  // literal is split because the following b would otherwise be read as another hex digit.
  h = parsed.historyOf("esc",
                       "<a\x1b"
                       "b>",
                       {"<u@x>"});
  // A deferral alone counts as an attempt, with no line for the agent's start.
  EXPECT_EQ(h.attempts, 1);
  EXPECT_EQ(h.lastCause, "escaped as logged");

  h = parsed.historyOf("none", "<a@b>", {"<u@x>"});
  EXPECT_EQ(h.attempts, 0);
  EXPECT_FALSE(h.lastCause);
}

}  // namespace
