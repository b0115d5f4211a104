// tests/log/platform_test.cpp — the small platform layers the log stands on:
// the paths under BERTHD_ROOT and the clock seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"

namespace {

TEST(PathsTest, EveryPathTakesTheRootPrefix) {
  struct Case {
    const char *(*path)();
    const char *fixed;
  };
  const Case cases[] = {
      {pathConfig, "/etc/mail/smtpcnfg"},
      {pathPidFile, "/etc/mail/berthd.pid"},
      {pathAliases, "/etc/mail/aliases"},
      {pathDataSpool, "/var/spool/mailq/data"},
      {pathControlSpool, "/var/spool/mailq/incoming"},
      {pathLogDir, "/var/spool/mailq/Logs"},
      {pathUndeliverable, "/var/spool/mailq/undeliverable"},
      {pathOsm, "/dev/osm"},
      {pathAgent, "/usr/lib/mail/surrcmd/vudeZararad"},
      {pathMailDir, "/var/mail"},
  };
  struct Root {
    const char *value;  // null: unset
    std::string expectedPrefix;
  };
  // Unset and empty must act alike: both leave the fixed path bare. With the first root,
  // pathMailDir() must give "/tmp/r/var/mail".
  const Root roots[] = {{"/tmp/r", "/tmp/r"}, {nullptr, ""}, {"", ""}};
  for (const Root &r : roots) {
    if (r.value)
      setenv("BERTHD_ROOT", r.value, 1);
    else
      unsetenv("BERTHD_ROOT");
    // The root is cached, so without this reset each pass after the first would still see the
    // previous root.
    pathsReset();
    for (const Case &c : cases) {
      // Wrapping the result in std::string compares the characters, not the pointers.
      EXPECT_EQ(std::string(c.path()), r.expectedPrefix + c.fixed)
          << (r.value ? r.value : "(unset)");
    }
  }
}

TEST(PathsTest, RootIsReadOnceUntilReset) {
  setenv("BERTHD_ROOT", "/first", 1);
  pathsReset();
  EXPECT_STREQ(pathConfig(), "/first/etc/mail/smtpcnfg");
  // Changing the variable alone must not move a path; only the reset below makes the new root
  // count.
  setenv("BERTHD_ROOT", "/second", 1);
  EXPECT_STREQ(pathConfig(), "/first/etc/mail/smtpcnfg");
  pathsReset();
  EXPECT_STREQ(pathConfig(), "/second/etc/mail/smtpcnfg");
  // Unset before the reset, so that tests running later in this process don't inherit "/second".
  unsetenv("BERTHD_ROOT");
  pathsReset();
}

time_t fixedNow() { return 42; }

TEST(ClockTest, SeamReplacesAndRestoresTheSystemClock) {
  clockSet(fixedNow);
  EXPECT_EQ(clockNow(), 42);
  // Null brings back the system clock, which also keeps the fixed 42 from leaking into later
  // tests.
  clockSet(nullptr);
  // Bracketing clockNow() between two time() readings tolerates a second that ticks over during
  // the test, where an equality check could fail.
  time_t before = time(nullptr);
  time_t now = clockNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

}  // namespace
