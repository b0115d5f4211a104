// tests/tools/sendmail_test.cpp — sendmail's command line, the reading of
// the message, and the header block's rules (-t recipients, Bcc removed,
// the defaults a local program's message lacks).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tools/sendmail/message.h"
#include "tools/sendmail/options.h"
#include "tools/sendmail/submit.h"

namespace {

// Runs the parser on `words` and expects it to return `expect`, 0 for an accepted command line and
// -1 for a refused one. The options are handed back either way.
SendmailOptions parse(std::vector<std::string> words, int expect = 0) {
  std::vector<char *> argv;
  // These pointers lead into the by-value `words`, so they are valid only until parse returns. No
  // null pointer ends the array, so the parser has to go by the count.
  for (std::string &w : words) argv.push_back(w.data());
  SendmailOptions options;
  std::string error;
  EXPECT_EQ(sendmailParse(static_cast<int>(argv.size()), argv.data(), &options, &error),
            expect)
      << error;
  return options;
}

TEST(SendmailOptions, WhatCallersPass) {
  // Values come both attached (-fcron@x) and as the next word (-F, -B). If -B did not take
  // 8BITMIME with it, that word would show up among the recipients checked below.
  SendmailOptions o =
      parse({"/usr/sbin/sendmail", "-t", "-oi", "-fcron@x", "-F", "Cron Daemon", "-oem",
             "-B", "8BITMIME", "-v", "-odi", "--", "-not-an-option"});
  EXPECT_TRUE(o.fromHeaders);
  EXPECT_FALSE(o.dotEnds);
  EXPECT_EQ(o.sender, "cron@x");
  EXPECT_EQ(o.fullName, "Cron Daemon");
  // After "--" a word with a leading dash is a recipient, not an option.
  EXPECT_EQ(o.recipients, std::vector<std::string>{"-not-an-option"});
  EXPECT_EQ(o.mode, SendmailMode::kSend);

  o = parse({"sendmail", "-i", "-f", "a@x", "root, bob@y", "carol"});
  EXPECT_TRUE(o.dotEnds == false && o.sender == "a@x");
  // One operand may hold several addresses: "root, bob@y" is split at its comma, so two operands
  // give three recipients.
  EXPECT_EQ(o.recipients, (std::vector<std::string>{"root", "bob@y", "carol"}));

  EXPECT_EQ(parse({"sendmail", "-bp"}).mode, SendmailMode::kList);
  // The name the program is called by picks the mode without any option, and a directory before it
  // does not matter.
  EXPECT_EQ(parse({"/usr/bin/mailq"}).mode, SendmailMode::kList);
  EXPECT_EQ(parse({"newaliases"}).mode, SendmailMode::kAliases);
  EXPECT_EQ(parse({"sendmail", "-bi"}).mode, SendmailMode::kAliases);
  EXPECT_TRUE(parse({"sendmail", "-bm", "root"}).dotEnds);

  parse({"sendmail", "-f"}, -1);   // no value
  parse({"sendmail", "-bd"}, -1);  // no daemon mode here
  parse({"sendmail", "-Z", "root"}, -1);
}

TEST(SendmailRead, LineEndsAndTheDotLine) {
  struct Case {
    const char *input;
    bool dotEnds;
    const char *text;
  };
  // In the first row CRLF becomes LF and the lone dot ends the text, so "after" is dropped; with
  // dotEnds false the same input keeps both. A dot line may end in CRLF too, while a CR inside a
  // line stays.
  const Case cases[] = {
      {"a\r\nb\n.\nafter\n", true, "a\nb\n"},
      {"a\r\nb\n.\nafter\n", false, "a\nb\n.\nafter\n"},
      {"a\n.\r\nafter", true, "a\n"},
      {"a\n..\nb", true, "a\n..\nb"},  // only a lone dot ends it; no unstuffing
      {"bare\rcr\n", true, "bare\rcr\n"},
  };
  for (const Case &c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads the pipe yet, so an input must fit in the pipe's buffer or this write would
    // block for good.
    ASSERT_EQ(write(fds[1], c.input, strlen(c.input)),
              static_cast<ssize_t>(strlen(c.input)));
    // Gives the reader its end of file; inputs without a dot line would otherwise leave it
    // waiting.
    close(fds[1]);
    std::string text;
    EXPECT_EQ(sendmailRead(fds[0], c.dotEnds, &text), 0);
    close(fds[0]);
    EXPECT_EQ(text, c.text) << c.input;
  }
}

TEST(SendmailPrepare, HeaderRecipientsBccAndDefaults) {
  HeaderDefaults d{"me@h", "Fri, 01 Jan 2027 00:00:00 +0000", "<1@h>", std::nullopt};
  // The comma inside the quoted name must not split an address, and folded lines belong to the
  // field above them. Bcc matches in either case and goes with its continuation line, but the same
  // words after the empty line are body text and stay.
  Prepared p = sendmailPrepare(
      "To: Ann <ann@x>, \"Smith, Bob\" <bob@x>\nCc: carol@x (Carol),\n dan@x\n"
      "Bcc: eve@x,\n\tfrank@x\nSubject: hi\nbcc: ghost@x\n\nTo: body@x\nBcc: body@x\n",
      d);
  EXPECT_EQ(p.recipients, (std::vector<std::string>{"ann@x", "bob@x", "carol@x", "dan@x",
                                                    "eve@x", "frank@x", "ghost@x"}));
  EXPECT_EQ(p.text,
            "From: me@h\nDate: Fri, 01 Jan 2027 00:00:00 +0000\nMessage-ID: <1@h>\n"
            "To: Ann <ann@x>, \"Smith, Bob\" <bob@x>\nCc: carol@x (Carol),\n dan@x\n"
            "Subject: hi\n\nTo: body@x\nBcc: body@x\n");

  // A message with its own From, Date and Message-ID keeps them.
  p = sendmailPrepare("from: a@x\nDATE: x\nMessage-Id: <m>\n\nbody\n", d);
  EXPECT_EQ(p.text, "from: a@x\nDATE: x\nMessage-Id: <m>\n\nbody\n");

  // No header block at all: the defaults and an empty line go first.
  p = sendmailPrepare("just a body line\n", d);
  EXPECT_EQ(p.text,
            "From: me@h\nDate: Fri, 01 Jan 2027 00:00:00 +0000\nMessage-ID: <1@h>\n\n"
            "just a body line\n");
  // Headers that run into the body without an empty line get one.
  d.warning = "h: bob set sender to root@h using -f";
  // "body" has no colon, so the header block ends before it and an empty line is put in between.
  // The warning goes ahead of the added defaults.
  p = sendmailPrepare("Subject: s\nbody\n", d);
  EXPECT_EQ(p.text,
            "X-Authentication-Warning: h: bob set sender to root@h using -f\n"
            "From: me@h\nDate: Fri, 01 Jan 2027 00:00:00 +0000\nMessage-ID: <1@h>\n"
            "Subject: s\n\nbody\n");
}

TEST(SendmailPrepare, AddressLists) {
  struct Case {
    const char *value;
    std::vector<std::string> addresses;
  };
  // A group's name is dropped and its members kept, so an empty group yields no address. Angle
  // brackets inside quotes and commas inside comments do not count.
  const Case cases[] = {
      {" root", {"root"}},
      {" undisclosed-recipients:;", {}},
      {" team: a@x, b@x; c@x", {"a@x", "b@x", "c@x"}},
      {" \"a <b> c\" <real@x>", {"real@x"}},
      {" x@y (comment, with comma)", {"x@y"}},
      {" <@route:a@x>", {"@route:a@x"}},
  };
  for (const Case &c : cases) EXPECT_EQ(headerAddresses(c.value), c.addresses) << c.value;
}

TEST(SendmailDaemonAddress, FromTheListenSetting) {
  struct Case {
    const char *listen;
    const char *host;
    const char *port;
  };
  const Case cases[] = {
      {"127.0.0.1:2525", "127.0.0.1", "2525"}, {"0.0.0.0:2525", "127.0.0.1", "2525"},
      {"[::1]:2526", "::1", "2526"},           {"[::]:2527", "::1", "2527"},
      {":2528", "127.0.0.1", "2528"},
  };
  for (const Case &c : cases) {
    DaemonAddress a = sendmailDaemonAddress(c.listen);
    EXPECT_EQ(a.host, c.host) << c.listen;
    EXPECT_EQ(a.port, c.port) << c.listen;
  }
  EXPECT_EQ(sendmailDaemonAddress(nullptr).host, "127.0.0.1");
  EXPECT_FALSE(sendmailDaemonAddress("").port.empty());
}

}  // namespace
