// tests/log/log_test.cpp — the activity log against a temporary root, a
// fixed clock in UTC and a recording system logger.
//
// The log keeps process-wide state (open descriptors, logger flag, weekday),
// so every test expects a fresh process: run them through ctest, or one at a
// time with --gtest_filter.
#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/settings.h"
#include "tests/fakes/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Saturday 6 January 2024 and the day after, both at noon UTC.
constexpr time_t kSaturdayNoon = 1704542400;
constexpr time_t kSundayNoon = kSaturdayNoon + 86400;
const char kSaturdayText[] = "Sat Jan  6 12:00:00 2024";
const char kSundayText[] = "Sun Jan  7 12:00:00 2024";

time_t fakeTime = kSaturdayNoon;
time_t fakeNow() { return fakeTime; }

struct SysLogRecord {
  int opens = 0;
  std::string ident;
  int options = 0;
  int facility = 0;
  std::vector<std::pair<int, std::string>> writes;
};
SysLogRecord sysLog;

void recordOpen(const char *ident, int options, int facility) {
  sysLog.opens++;
  sysLog.ident = ident;
  sysLog.options = options;
  sysLog.facility = facility;
}
void recordWrite(int priority, const char *text) {
  sysLog.writes.emplace_back(priority, text);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string prefix(const char *timeText, pid_t pid = getpid()) {
  return std::to_string(pid) + " " + timeText + ": ";
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useRoot(root);
    setenv("TZ", "UTC", 1);
    tzset();
    fakeTime = kSaturdayNoon;
    clockSet(fakeNow);
    sysLog = SysLogRecord();
    sysLogSet(recordOpen, recordWrite);
    USE_LOG_FILES = 1;
    USE_OSM = 0;
    LOG_MASK = 7;
  }

  void TearDown() override {
    clockSet(nullptr);
    sysLogSet(nullptr, nullptr);
  }

  // Makes `dir` the root and creates the log directory under it.
  void useRoot(const std::string &dir) {
    setenv("BERTHD_ROOT", dir.c_str(), 1);
    pathsReset();
    fs::create_directories(logDir());
  }

  std::string logDir() const { return pathLogDir(); }
  std::string dayFile(const char *day) const { return logDir() + "/" + day; }

  TempRoot tempRoot{"log"};
  const std::string root = tempRoot.dir();
};

TEST_F(LogTest, LineHoldsPidTimeAndText) {
  umask(0);
  logMessage("berthd started", -1);
  logMessage("second", LOG_BIT_INCOMING);

  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + "berthd started\n" +
                                               prefix(kSaturdayText) + "second\n");
  struct stat st;
  ASSERT_EQ(stat(dayFile("Saturday").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(sysLog.opens, 1);
  EXPECT_EQ(sysLog.ident, "smtp");
  EXPECT_EQ(sysLog.options, LOG_PID | LOG_NDELAY | LOG_NOWAIT);
  EXPECT_EQ(sysLog.options, 25);
  EXPECT_EQ(sysLog.facility, LOG_MAIL);
  EXPECT_EQ(sysLog.facility, 16);
  using Write = std::pair<int, std::string>;
  EXPECT_EQ(sysLog.writes,
            (std::vector<Write>{{LOG_ERR, "berthd started"}, {LOG_INFO, "second"}}));
}

TEST_F(LogTest, LineForAnotherProcessCarriesItsPid) {
  logMessageFrom(4242, "vudeZararad -C /q/C.1", LOG_BIT_EVERYTHING);
  EXPECT_EQ(readFile(dayFile("Saturday")),
            prefix(kSaturdayText, 4242) + "vudeZararad -C /q/C.1\n");
}

TEST_F(LogTest, NullTextReturnsTheTimeAndLogsNothing) {
  EXPECT_EQ(logMessage(nullptr, -1), kSaturdayNoon);
  EXPECT_EQ(sysLog.opens, 1);  // the logger is opened whatever the first call
  EXPECT_TRUE(sysLog.writes.empty());
  EXPECT_TRUE(fs::is_empty(logDir()));
}

TEST_F(LogTest, TimeWithoutCtimeTextLogsNothing) {
  fakeTime = std::numeric_limits<time_t>::max();  // no local time for this
  EXPECT_EQ(logMessage("lost", -1), 0);
  EXPECT_EQ(sysLog.opens, 1);
  EXPECT_TRUE(sysLog.writes.empty());
  EXPECT_TRUE(fs::is_empty(logDir()));
}

TEST_F(LogTest, EmptyMaskLogsNothingButOpensTheLoggerOnce) {
  LOG_MASK = 0;
  writeFile(dayFile("Sunday"), "kept\n");
  logMessage("one", -1);
  logMessage("two", -1);
  EXPECT_EQ(sysLog.opens, 1);
  EXPECT_TRUE(sysLog.writes.empty());
  EXPECT_FALSE(fs::exists(dayFile("Saturday")));
  EXPECT_EQ(readFile(dayFile("Sunday")), "kept\n");
}

TEST_F(LogTest, MaskSelectsMessagesAndFlagsSelectPriority) {
  struct Case {
    int flags;
    int mask;
    int priority;  // -1: not logged at all
  };
  const Case cases[] = {
      {-1, 7, LOG_ERR},    {-1, 32, LOG_ERR},  {-1, 0, -1},         {17, 1, LOG_ERR},
      {17, 16, LOG_ERR},   {17, 6, -1},        {32, 32, LOG_DEBUG}, {32, 7, -1},
      {48, -1, LOG_DEBUG}, {33, 32, LOG_ERR},  {2, 7, LOG_INFO},    {10, 7, LOG_INFO},
      {10, 8, LOG_INFO},   {16, 16, LOG_INFO}, {16, 7, -1},         {4, 4, LOG_INFO},
      {8, 7, -1},
  };
  std::string expectedFile;
  size_t expectedWrites = 0;
  for (const Case &c : cases) {
    std::string text =
        "flags " + std::to_string(c.flags) + " mask " + std::to_string(c.mask);
    LOG_MASK = c.mask;
    logMessage(text.c_str(), c.flags);
    if (c.priority >= 0) {
      expectedFile += prefix(kSaturdayText) + text + "\n";
      ASSERT_EQ(sysLog.writes.size(), ++expectedWrites) << text;
      EXPECT_EQ(sysLog.writes.back().first, c.priority) << text;
      EXPECT_EQ(sysLog.writes.back().second, text);
    } else {
      EXPECT_EQ(sysLog.writes.size(), expectedWrites) << text;
    }
    EXPECT_EQ(readFile(dayFile("Saturday")), expectedFile) << text;
  }
}

TEST_F(LogTest, SaturdayRemovesSundayAndANewDaySwitchesFiles) {
  writeFile(dayFile("Saturday"), "a week ago\n");
  writeFile(dayFile("Sunday"), "stale\n");
  writeFile(dayFile("Monday"), "stale\n");

  logMessage("sat 1", 2);
  EXPECT_FALSE(fs::exists(dayFile("Sunday")));  // the eighth table entry
  // The file stays open between messages: no reopen, no second removal.
  writeFile(dayFile("Sunday"), "made in between\n");
  logMessage("sat 2", 2);
  EXPECT_EQ(readFile(dayFile("Sunday")), "made in between\n");
  EXPECT_EQ(readFile(dayFile("Saturday")), "a week ago\n" + prefix(kSaturdayText) +
                                               "sat 1\n" + prefix(kSaturdayText) +
                                               "sat 2\n");

  fakeTime = kSundayNoon;
  logMessage("sun 1", 2);
  EXPECT_EQ(readFile(dayFile("Sunday")),
            "made in between\n" + prefix(kSundayText) + "sun 1\n");
  EXPECT_FALSE(fs::exists(dayFile("Monday")));
  EXPECT_EQ(readFile(dayFile("Saturday")), "a week ago\n" + prefix(kSaturdayText) +
                                               "sat 1\n" + prefix(kSaturdayText) +
                                               "sat 2\n");
}

TEST_F(LogTest, PercentSignsAndNewlinesPassUnchanged) {
  const char text[] = "100% done %s %n %d\nsecond line";
  logMessage(text, 2);
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + text + "\n");
  ASSERT_EQ(sysLog.writes.size(), 1u);
  EXPECT_EQ(sysLog.writes[0].second, text);
}

TEST_F(LogTest, LongTextIsCutToTheLineBufferAndStillEndsTheLine) {
  const std::string head = prefix(kSaturdayText);
  const std::string fits(1023 - head.size() - 1, 'a');  // line of exactly 1023
  const std::string oneOver = fits + "b";
  const std::string huge(5000, 'c');

  logMessage(fits.c_str(), 2);
  logMessage(oneOver.c_str(), 2);
  logMessage(huge.c_str(), 2);

  std::string content = readFile(dayFile("Saturday"));
  ASSERT_EQ(content.size(), 3u * 1023);
  EXPECT_EQ(content.substr(0, 1023), head + fits + "\n");
  EXPECT_EQ(content.substr(1023, 1023), head + fits + "\n");  // the "b" is cut
  EXPECT_EQ(content.substr(2046), head + huge.substr(0, 1023 - head.size() - 1) + "\n");
  // The system logger is not bound by the line buffer.
  ASSERT_EQ(sysLog.writes.size(), 3u);
  EXPECT_EQ(sysLog.writes[2].second, huge);
}

TEST_F(LogTest, MissingLogDirectoryIsReportedEachTimeAndRetried) {
  fs::remove(logDir());
  const std::string report = dayFile("Saturday") + ": No such file or directory\n";

  testing::internal::CaptureStderr();
  logMessage("first", 2);
  logMessage("second", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), report + report);
  EXPECT_EQ(sysLog.writes.size(), 2u);

  fs::create_directories(logDir());
  logMessage("third", 2);
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + "third\n");
  EXPECT_EQ(sysLog.writes.size(), 3u);
}

TEST_F(LogTest, SwitchedOffDestinationsAreNeverTouched) {
  USE_LOG_FILES = 0;
  USE_OSM = 0;
  writeFile(pathOsm(), "");
  writeFile(dayFile("Sunday"), "kept\n");

  logMessage("only the logger", -1);
  EXPECT_FALSE(fs::exists(dayFile("Saturday")));
  EXPECT_EQ(readFile(dayFile("Sunday")), "kept\n");
  EXPECT_EQ(readFile(pathOsm()), "");
  ASSERT_EQ(sysLog.writes.size(), 1u);
  EXPECT_EQ(sysLog.writes[0].second, "only the logger");
}

TEST_F(LogTest, MessageDeviceIsOpenedUnderTheRootAndRetried) {
  USE_OSM = 1;
  EXPECT_EQ(std::string(pathOsm()), root + "/dev/osm");

  testing::internal::CaptureStderr();
  logMessage("before", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            root + "/dev/osm: No such file or directory\n");

  writeFile(pathOsm(), "");
  logMessage("after", 2);
  EXPECT_EQ(readFile(pathOsm()), prefix(kSaturdayText) + "after\n");
  EXPECT_EQ(readFile(dayFile("Saturday")),
            prefix(kSaturdayText) + "before\n" + prefix(kSaturdayText) + "after\n");
}

TEST_F(LogTest, FailedWritesAreReportedWithTheLine) {
  USE_OSM = 1;
  // Both files already at the size limit: every write fails with EFBIG.
  const size_t limit = 4096;
  writeFile(dayFile("Saturday"), std::string(limit, 'x'));
  writeFile(pathOsm(), std::string(limit, 'x'));
  writeFile(dayFile("Sunday"), "stale\n");
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = {limit, before.rlim_max};

  testing::internal::CaptureStderr();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  logMessage("nowhere to go", 1);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  const std::string line = prefix(kSaturdayText) + "nowhere to go\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "LOG ERROR " + line + ": File too large\n" + "OSM ERROR " + line +
                ": File too large\n");
  EXPECT_FALSE(fs::exists(dayFile("Sunday")));
  ASSERT_EQ(sysLog.writes.size(), 1u);
  EXPECT_EQ(sysLog.writes[0].first, LOG_ERR);
}

// Whoever may write in the log directory must not make the log append to a
// file of their choosing: what is planted at the weekday file's name is left
// unwritten, reported once per line, and the line still reaches the logger.
TEST_F(LogTest, PlantedWeekdayFileIsNotWritten) {
  const std::string target = root + "/target";
  struct Case {
    const char *name;
    // Plants something at path; false when this process cannot.
    bool (*plant)(const std::string &path, const std::string &target);
    const char *report;  // follows the path in the line on standard error
  };
  const Case cases[] = {
      {"symbolic link",
       [](const std::string &path, const std::string &target) {
         writeFile(target, "untouched\n");
         fs::create_symlink(target, path);
         return true;
       },
       ": Too many levels of symbolic links\n"},
      {"dangling symbolic link",
       [](const std::string &path, const std::string &target) {
         fs::create_symlink(target, path);
         return true;
       },
       ": Too many levels of symbolic links\n"},
      {"named pipe",
       [](const std::string &path, const std::string &) {
         return mkfifo(path.c_str(), 0600) == 0;
       },
       ": not a regular file owned by user "},
      {"file of another user",
       [](const std::string &path, const std::string &) {
         writeFile(path, "theirs\n");
         return chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0;
       },
       ": not a regular file owned by user "},
      // Where hard links to others' files are allowed, one of ours shows it.
      {"hard link",
       [](const std::string &path, const std::string &target) {
         writeFile(target, "untouched\n");
         return link(target.c_str(), path.c_str()) == 0;
       },
       ": not a regular file owned by user "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    fs::remove(dayFile("Saturday"));
    if (!c.plant(dayFile("Saturday"), target)) {
      std::cout << "not tried without root: " << c.name << "\n";
      continue;
    }
    const bool hadTarget = fs::exists(target);
    sysLog.writes.clear();

    testing::internal::CaptureStderr();
    logMessage("first", 2);
    logMessage("second", 2);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.rfind(dayFile("Saturday") + c.report, 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2) << report;
    EXPECT_EQ(fs::exists(target), hadTarget);
    if (hadTarget) {
      EXPECT_EQ(readFile(target), "untouched\n");
    }
    EXPECT_EQ(sysLog.writes.size(), 2u);
    if (fs::is_regular_file(fs::symlink_status(dayFile("Saturday")))) {
      EXPECT_EQ(readFile(dayFile("Saturday")), hadTarget ? "untouched\n" : "theirs\n");
    }
  }
  // A file of its own at the name again: written from the next line on.
  fs::remove(dayFile("Saturday"));
  logMessage("third", 2);
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + "third\n");
}

TEST_F(LogTest, MessageDeviceBehindASymbolicLinkIsNotOpened) {
  USE_OSM = 1;
  const std::string target = root + "/target";
  writeFile(target, "");
  fs::create_symlink(target, pathOsm());
  testing::internal::CaptureStderr();
  logMessage("line", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            root + "/dev/osm: Too many levels of symbolic links\n");
  EXPECT_EQ(readFile(target), "");
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + "line\n");
}

// A client's text cannot act on a terminal that shows the file; the text of
// the daemon's own (newlines, tabs) is written as it is, and the system
// logger gets every text unchanged.
TEST_F(LogTest, ControlBytesReachTheFilesEscaped) {
  USE_OSM = 1;
  writeFile(pathOsm(), "");
  const char text[] = "HELO \x1b[2J\x1b]0;owned\x07 a\rb\x01\x7f\x1f \xc3\xa9\tx\ny";
  const std::string shown =
      "HELO \\x1b[2J\\x1b]0;owned\\x07 a\\x0db\\x01\\x7f\\x1f \xc3\xa9\tx\ny";
  logMessage(text, 2);
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + shown + "\n");
  EXPECT_EQ(readFile(pathOsm()), prefix(kSaturdayText) + shown + "\n");
  ASSERT_EQ(sysLog.writes.size(), 1u);
  EXPECT_EQ(sysLog.writes[0].second, text);

  // At the end of the line buffer an escape is stored whole or not at all.
  const std::string head = prefix(kSaturdayText);
  std::string expected = readFile(dayFile("Saturday"));
  for (size_t left : {0, 1, 3, 4, 5}) {
    const std::string fill(1022 - head.size() - left, 'a');
    logMessage((fill + "\x1b" + "bb").c_str(), 2);
    expected += head + fill + (left >= 4 ? "\\x1b" : "") + (left == 5 ? "b" : "") + "\n";
  }
  EXPECT_EQ(readFile(dayFile("Saturday")), expected);
}

// What a line needs from the clock is worked out once per second of it: the
// logger is probed at most once a second and not called while it is missing
// (the lines still reach the file), and a change of zone shows from the next
// second on. A line the mask leaves out looks at nothing.
TEST_F(LogTest, ClockAndLoggerAreLookedAtOncePerSecond) {
  static int probes;
  static bool reachable;
  probes = 0;
  reachable = false;
  sysLogSet(recordOpen, recordWrite, [] {
    probes++;
    return reachable;
  });
  logMessage("a", 2);
  logMessage("b", 2);
  reachable = true;
  logMessage("c", 2);  // the same second: still missing
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(sysLog.writes.empty());

  setenv("TZ", "ABC-3", 1);  // three hours east of UTC, from now on
  fakeTime++;
  logMessage("d", 2);
  EXPECT_EQ(probes, 2);
  using Write = std::pair<int, std::string>;
  EXPECT_EQ(sysLog.writes, (std::vector<Write>{{LOG_INFO, "d"}}));
  EXPECT_EQ(readFile(dayFile("Saturday")),
            prefix(kSaturdayText) + "a\n" + prefix(kSaturdayText) + "b\n" +
                prefix(kSaturdayText) + "c\n" + prefix("Sat Jan  6 15:00:01 2024") +
                "d\n");

  fakeTime++;
  logMessage("masked", LOG_BIT_DEBUG);
  EXPECT_EQ(probes, 2);
}

// A handler's line must read as the ordinary one would, though its time is
// worked out by arithmetic from the zone offset of the last line.
TEST_F(LogTest, LineFromASignalHandlerReadsAsCtimeWouldWriteIt) {
  setenv("TZ", "ABC-5:30", 1);
  tzset();
  USE_OSM = 1;
  writeFile(pathOsm(), "");
  logMessage("opens both files", 2);
  const time_t times[] = {
      kSaturdayNoon,
      -19800,        // 1 January 1970, 00:00 there
      -1,            // before the epoch
      951868799,     // 29 February 2000 (a leap day of a century)
      1709251199,    // 29 February 2024, 23:59:59 UTC: 1 March there
      946684799,     // the last second of 1999 in UTC
      4107585600,    // 1 March 2100 (no leap day that year)
      253402300799,  // year 9999 in UTC, 10000 there
  };
  const char text[] = "Aborting on signal 7.\n";
  std::string expected = readFile(dayFile("Saturday"));
  for (time_t t : times) {
    fakeTime = t;
    logMessageInHandler(text, LOG_BIT_ERRORS);
    const char *when = ctime(&t);
    if (when != nullptr) {
      expected += std::to_string(getpid()) + " " + std::string(when, strlen(when) - 1) +
                  ": " + text + "\n";
    }
    EXPECT_EQ(readFile(dayFile("Saturday")), expected) << t;
  }
  EXPECT_EQ(readFile(pathOsm()), expected);
  LOG_MASK = LOG_BIT_INCOMING;
  logMessageInHandler(text, LOG_BIT_ERRORS);
  EXPECT_EQ(readFile(dayFile("Saturday")), expected);
  ASSERT_EQ(sysLog.writes.size(), 1u);  // the logger is never called from a handler
}

// A root so long that a weekday path does not fit its buffer: the cut name
// (".../Logs/Sat", ".../Logs/Sun") is another file, and must be left alone.
TEST_F(LogTest, WeekdayPathTooLongIsNeitherOpenedNorRemoved) {
  const size_t logsLength = std::string("/var/spool/mailq/Logs/").size();
  const std::string longRoot =
      root + "/" + std::string(255 - 3 - logsLength - root.size() - 1, 'r');
  useRoot(longRoot);
  ASSERT_EQ(dayFile("Sat").size(), 255u);
  writeFile(dayFile("Sun"), "bystander\n");

  testing::internal::CaptureStderr();
  logMessage("still logged", 2);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(": File name too long\n"), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(dayFile("Sat")));
  EXPECT_EQ(readFile(dayFile("Sun")), "bystander\n");
  ASSERT_EQ(sysLog.writes.size(), 1u);
  EXPECT_EQ(sysLog.writes[0].second, "still logged");
}

TEST_F(LogTest, ForkedChildLogsWithItsOwnPid) {
  logMessage("parent", 2);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logMessage("child", 2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  logMessage("parent again", 2);
  EXPECT_EQ(readFile(dayFile("Saturday")), prefix(kSaturdayText) + "parent\n" +
                                               prefix(kSaturdayText, child) + "child\n" +
                                               prefix(kSaturdayText) + "parent again\n");
}

}  // namespace
