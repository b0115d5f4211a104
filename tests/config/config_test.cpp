// tests/daemon/config_test.cpp — the configuration file: defaults, how a line
// is cut into key and value, the four parsers, and unknown keys.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temp_root.h"

namespace {

const int32_t kThreeDays = 3 * 86400;

void expectDefaults() {
  EXPECT_EQ(MX_FIRST, 0);
  EXPECT_EQ(USE_LOG_FILES, 1);
  EXPECT_EQ(USE_OSM, 0);
  EXPECT_EQ(TIMEOUT, kThreeDays);
  EXPECT_EQ(DEBUG_LEVEL, 0);
  EXPECT_EQ(LOG_MASK, 7);
  EXPECT_EQ(MAX_MESSAGE_SIZE, 10 * 1024 * 1024);
  EXPECT_EQ(MAX_RECIPIENTS, 1000);
  EXPECT_EQ(MAX_ENVELOPE_SIZE, 256 * 1024);
  EXPECT_EQ(MAX_CONNECTIONS, 2000);
  EXPECT_EQ(MAX_CONNECTIONS_PER_CLIENT, 50);
  EXPECT_STREQ(TRUSTED_NETWORKS, "");
  EXPECT_EQ(MAX_TRANSACTION_TIME, 600);
  EXPECT_EQ(MIN_DATA_RATE, 1024);
  EXPECT_STREQ(MAILBOX_FORMAT, "mbox");
  EXPECT_STREQ(LMTP, "");
  EXPECT_EQ(ESMTP, 0);
  EXPECT_STREQ(TLS_CERTIFICATE, "");
  EXPECT_STREQ(TLS_KEY, "");
  EXPECT_STREQ(TLS_MIN_VERSION, "1.2");
  EXPECT_EQ(MAX_JUNK_COMMANDS, 100);
  EXPECT_EQ(MAX_SESSION_TIME, 3600);
  EXPECT_EQ(LOOPS, 0);
  EXPECT_EQ(CHECK_RECIPIENTS, 0);
  EXPECT_STREQ(LOCAL_DOMAINS, "");
  EXPECT_EQ(EXPN, 1);
  EXPECT_EQ(MAX_SESSION_MEMORY, 256 << 20);
  EXPECT_EQ(MAX_AGENTS, -1);
  EXPECT_EQ(RETRY_SCHEDULE, 0);
}

std::string unknownOption(const TempRoot &root, int line, const std::string &key) {
  return "ERROR: unknown option in " + root.dir() + "/etc/mail/smtpcnfg, line " +
         std::to_string(line) + ": " + key + ".";
}

TEST(ReadConfig, NoFileGivesTheDefaults) {
  TempRoot root;
  ASSERT_TRUE(root.removeFile("etc/mail/smtpcnfg"));
  SysLogCapture log;
  readConfig();
  expectDefaults();
  EXPECT_TRUE(SysLogCapture::lines().empty());
}

// A file written before the limits existed: its six keys as before, every
// limit at its default.
TEST(ReadConfig, AFileWithTheSixOldKeysGetsTheLimitsDefaults) {
  TempRoot root;
  SysLogCapture log;
  root.write("etc/mail/smtpcnfg",
             "MX_FIRST no\nUSE_LOG_FILES yes\nUSE_OSM no\nTIMEOUT 3 days\nDEBUG_LEVEL 0\n"
             "LOG_MASK incoming, outgoing, errors\n");
  readConfig();
  expectDefaults();
  EXPECT_TRUE(SysLogCapture::lines().empty());
}

TEST(ReadConfig, LimitsAreKeysOfTheirOwn) {
  TempRoot root;
  root.write("etc/mail/smtpcnfg",
             "MAX_MESSAGE_SIZE 0x100000\nMAX_RECIPIENTS 5\nMAX_ENVELOPE_SIZE 4096\n"
             "MAX_CONNECTIONS 10\nMAX_CONNECTIONS_PER_CLIENT 0\n"
             "TRUSTED_NETWORKS 192.0.2.0/24, 2001:db8::/32\nMAX_TRANSACTION_TIME 1800\n"
             "MIN_DATA_RATE 0\nMAX_JUNK_COMMANDS 7\nMAX_SESSION_TIME 0\nLOOPS 4\n"
             "MAX_AGENTS 3\nRETRY_SCHEDULE 2\n");
  readConfig();
  EXPECT_EQ(MAX_MESSAGE_SIZE, 1 << 20);
  EXPECT_EQ(MAX_RECIPIENTS, 5);
  EXPECT_EQ(MAX_ENVELOPE_SIZE, 4096);
  EXPECT_EQ(MAX_CONNECTIONS, 10);
  EXPECT_EQ(MAX_CONNECTIONS_PER_CLIENT, 0);
  EXPECT_STREQ(TRUSTED_NETWORKS, "192.0.2.0/24, 2001:db8::/32");
  EXPECT_EQ(MAX_TRANSACTION_TIME, 1800);
  EXPECT_EQ(MIN_DATA_RATE, 0);
  EXPECT_EQ(MAX_JUNK_COMMANDS, 7);
  EXPECT_EQ(MAX_SESSION_TIME, 0);
  EXPECT_EQ(LOOPS, 4);
  EXPECT_EQ(MAX_AGENTS, 3);
  EXPECT_EQ(RETRY_SCHEDULE, 2);
  root.write("etc/mail/smtpcnfg", "MAILBOX_FORMAT maildir\nLMTP 127.0.0.1:24\n");
  readConfig();
  EXPECT_STREQ(MAILBOX_FORMAT, "maildir");
  EXPECT_STREQ(LMTP, "127.0.0.1:24");
  // A later file without the text key gives it its default again.
  root.write("etc/mail/smtpcnfg", "TRUSTED_NETWORKS\n");
  readConfig();
  EXPECT_STREQ(TRUSTED_NETWORKS, "");
}

// Paths are taken as written: BERTHD_ROOT goes before the fixed paths only.
TEST(ReadConfig, TheExtendedDialogueKeys) {
  TempRoot root;
  root.write("etc/mail/smtpcnfg",
             "ESMTP yes\nTLS_CERTIFICATE /etc/ssl/mail/chain.pem\n"
             "TLS_KEY /etc/ssl/mail/key.pem\nTLS_MIN_VERSION 1.3\n");
  readConfig();
  EXPECT_EQ(ESMTP, 1);
  EXPECT_STREQ(TLS_CERTIFICATE, "/etc/ssl/mail/chain.pem");
  EXPECT_STREQ(TLS_KEY, "/etc/ssl/mail/key.pem");
  EXPECT_STREQ(TLS_MIN_VERSION, "1.3");
}

TEST(ReadConfig, EachLineLeavesItsSetting) {
  using Read = int32_t (*)();
  const Read useOsm = [] { return int32_t{USE_OSM}; };
  const Read useLogFiles = [] { return int32_t{USE_LOG_FILES}; };
  const Read mxFirst = [] { return int32_t{MX_FIRST}; };
  const Read debugLevel = [] { return DEBUG_LEVEL; };
  const Read logMask = [] { return LOG_MASK; };
  const Read timeout = [] { return TIMEOUT; };
  struct Case {
    const char *file;
    Read setting;
    int32_t expected;
  };
  const Case cases[] = {
      {"USE_OSM=yes\n", useOsm, 1},
      {"USE_OSM yes\n", useOsm, 1},
      {"USE_OSM\tyes\n", useOsm, 1},
      {"USE_OSM = yes\n", useOsm, 0},  // the value text starts with '='
      {"USE_OSM  yes\n", useOsm, 0},   // the value text starts with a blank
      {"USE_OSM yesterday\n", useOsm, 1},
      {"USE_OSM YES\n", useOsm, 0},
      {"USE_OSM yes\r\n", useOsm, 1},
      {"USE_OSM yes", useOsm, 1},  // last line without a newline
      {"  USE_OSM yes\n", useOsm, 1},
      {"# USE_OSM yes\n", useOsm, 0},
      {"USE_OSM no\nUSE_OSM yes\n", useOsm, 1},
      {"MX_FIRST yes\n", mxFirst, 1},
      {"USE_LOG_FILES no\n", useLogFiles, 0},
      {"USE_LOG_FILES\n", useLogFiles, 1},  // no value: unchanged
      {"USE_LOG_FILES=\n", useLogFiles, 1},
      {"USE_LOG_FILES \n", useLogFiles, 1},
      {"USE_LOG_FILES  \n", useLogFiles, 0},  // the value is one blank
      {"DEBUG_LEVEL 0x10\n", debugLevel, 16},
      {"DEBUG_LEVEL 010\n", debugLevel, 8},
      {"DEBUG_LEVEL = 5\n", debugLevel, 0},
      {"DEBUG_LEVEL 12abc\n", debugLevel, 12},
      {"DEBUG_LEVEL -3\n", debugLevel, -3},
      {"LOG_MASK errors,queued\n", logMask, 9},
      {"LOG_MASK = errors\n", logMask, 1},
      {"LOG_MASK =errors\n", logMask, 0},
      {"LOG_MASK nothing, errors\n", logMask, 1},
      {"LOG_MASK Errors\n", logMask, 0},
      {"LOG_MASK everything\n", logMask, -1},
      {"LOG_MASK debug connection\n", logMask, 48},
      {"LOG_MASK errors\r\n", logMask, 0},  // the word carries the CR
      {"LOG_MASK errors\nLOG_MASK queued\n", logMask, 8},
      {"LOG_MASK\n", logMask, 7},
      {"TIMEOUT 1 week, 2 days\n", timeout, 604800 + 2 * 86400},
      {"TIMEOUT 2 HOURS\n", timeout, 2 * 3600},
      {"TIMEOUT 3600\n", timeout, 0},
      {"TIMEOUT 90 minutes\n", timeout, 0},
      {"TIMEOUT 90 minuites, 1 second\n", timeout, 90 * 60 + 1},
      {"TIMEOUT -1 day\n", timeout, -86400},
      {"TIMEOUT 3 days extra\n", timeout, kThreeDays},
      {"TIMEOUT ,,2 weeks,,\n", timeout, 2 * 604800},
      {"TIMEOUT 0x10 seconds\n", timeout, 16},
      {"TIMEOUT\n", timeout, kThreeDays},
  };
  TempRoot root;
  for (const Case &c : cases) {
    root.write("etc/mail/smtpcnfg", c.file);
    readConfig();
    EXPECT_EQ(c.setting(), c.expected) << c.file;
  }
}

TEST(ReadConfig, UnknownKeyIsReportedWithItsLineNumber) {
  TempRoot root;
  SysLogCapture log;
  root.write("etc/mail/smtpcnfg", "MX_FIRST yes\n\nuse_osm yes\nUSE_OSM yes\n");
  readConfig();
  ASSERT_EQ(SysLogCapture::lines().size(), 1u);
  EXPECT_EQ(SysLogCapture::lines()[0].first, LOG_ERR);
  EXPECT_EQ(SysLogCapture::lines()[0].second, unknownOption(root, 3, "use_osm"));
  EXPECT_EQ(MX_FIRST, 1);
  EXPECT_EQ(USE_OSM, 1);  // reading goes on after the unknown key
}

// A 300-character line comes in two pieces: the head is ignored, the tail is a
// line of its own and shifts the numbers of every later line by one.
TEST(ReadConfig, OverlongLinesAndLineNumbers) {
  TempRoot root;
  SysLogCapture log;
  const std::string tail(45, 'A');
  const std::string longKey(254, 'B');  // fits one piece: reported in full
  root.write("etc/mail/smtpcnfg", std::string(255, 'x') + tail + "\n" +          // line 1
                                      "   # not a comment\n" +                   // line 2
                                      " \t \n" +                                 // line 3
                                      longKey + "\n" +                           // line 4
                                      "# " + std::string(298, 'c') + "\n" +      // line 5
                                      std::string(255, 'y') + "USE_OSM yes\n");  // line 6
  // Reported numbers are one higher than the file's from line 2 on, and two
  // higher after the overlong comment.
  readConfig();
  const auto &lines = SysLogCapture::lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, unknownOption(root, 2, tail));
  EXPECT_EQ(lines[1].second, unknownOption(root, 3, "#"));
  EXPECT_EQ(lines[2].second, unknownOption(root, 5, longKey));
  // The tail of the overlong comment is no comment: its first token is a key.
  EXPECT_EQ(lines[3].second, unknownOption(root, 7, std::string(45, 'c')));
  EXPECT_EQ(USE_OSM, 1);  // the tail of the last line is applied
}

TEST(ReadConfig, UnknownKeyAfterAMaskWithoutErrorsIsNotLogged) {
  TempRoot root;
  SysLogCapture log;
  root.write("etc/mail/smtpcnfg", "LOG_MASK connection\nBOGUS yes\n");
  readConfig();
  EXPECT_TRUE(SysLogCapture::lines().empty());
  EXPECT_EQ(LOG_MASK, 16);
}

// The word table lives only while readConfig runs; a later parse builds it again.
TEST(ParseLogMask, WorksOutsideReadConfig) {
  TempRoot root;
  readConfig();
  int32_t mask = 0;
  ConfigOption option = {"LOG_MASK", parseLogMask, &mask, nullptr};
  parseLogMask(&option, "queued incoming");
  EXPECT_EQ(mask, 10);
  parseLogMask(&option, nullptr);
  EXPECT_EQ(mask, 10);
}

}  // namespace
