// tests/agent/lmtp_test.cpp — the LMTP hand-off against a scripted service
// on a socket under the temporary root: what the agent sends (dot-stuffed
// text, one RCPT per account), how each reply becomes one recipient's
// outcome, and a service that is down or silent.
#include "agent/lmtp.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sysexits.h>

#include <optional>
#include <thread>

#include "agent/deliver.h"
#include "agent_fixture.h"
#include "log/log.h"
#include "platform/files/files.h"
#include "queue/control.h"
#include "runtime/settings.h"
#include "tests/fakes/log_capture.h"

namespace {

// A service that answers each line it reads with the next reply of its
// script ("" reads a line and answers nothing; after DATA it reads up to
// the closing dot before the next reply), and keeps what it read.
class ScriptedService {
 public:
  // Bound and listening before the thread starts, so an agent that runs as soon as the constructor
  // returns can connect even if serve() has not reached accept().
  ScriptedService(const std::string &path, std::vector<std::string> replies)
      : replies_(std::move(replies)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(
        ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address),
        0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes an accept() that no agent ever answered return with an error; without it
  // the join would wait for good.
  ~ScriptedService() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  // Everything the agent sent.
  std::string received() {
    // Joining waits for the conversation to end, which is why received_ needs no lock. Call this
    // after the agent has run: before that, nothing would end the wait.
    thread_.join();
    // The destructor joins again, and joining a thread already joined throws, so a thread that
    // does nothing takes its place.
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  // Serves one connection and then returns. A script that runs out ends it early, which the agent
  // sees as the service closing the connection.
  void serve() {
    Fd client(::accept(listener_.get(), nullptr, nullptr));
    if (client.get() < 0) return;
    std::string pending;
    // Takes one CRLF-ended line, without its ending, and reads from the socket only when pending
    // holds no whole line. Commands that arrive together in one read are thus still answered one
    // by one. False means end of input or a read error.
    auto line = [&](std::string *out) {
      for (;;) {
        size_t end = pending.find("\r\n");
        if (end != std::string::npos) {
          *out = pending.substr(0, end);
          pending.erase(0, end + 2);
          return true;
        }
        char chunk[4096];
        ssize_t n = ::read(client.get(), chunk, sizeof chunk);
        if (n <= 0) return false;
        received_.append(chunk, static_cast<size_t>(n));
        pending.append(chunk, static_cast<size_t>(n));
      }
    };
    size_t next = 0;
    // Sends the next script entry. False, for a script used up or a failed write, ends the
    // conversation; an empty entry counts as answered, so the agent is left waiting on an open
    // connection.
    auto answer = [&] {
      if (next >= replies_.size()) return false;
      const std::string &r = replies_[next++];
      if (r.empty()) return true;
      std::string out = r + "\r\n";
      return writeAll(client.get(), out.data(), out.size()) == 0;
    };
    if (!answer()) return;  // the greeting
    std::string text;
    bool inData = false;
    while (line(&text)) {
      if (inData) {
        // Only a line that is a single dot closes the text; a stuffed ".." is content and is
        // skipped like the rest.
        if (text != ".") continue;
        inData = false;
        // One reply per accepted recipient, each a script entry.
        while (next < replies_.size() && replies_[next].rfind("--", 0) != 0) {
          if (!answer()) return;
        }
        if (next < replies_.size()) next++;  // the "--" that ends them
        continue;
      }
      if (!answer()) return;
      // replies_[next - 1] is the reply just sent. Only a 354 opens the text; after a refusal the
      // next line is read as a command again.
      if (text == "DATA" && replies_[next - 1].rfind("354", 0) == 0) inData = true;
    }
  }

  Fd listener_{-1};
  std::vector<std::string> replies_;
  std::string received_;
  std::thread thread_;
};

class Lmtp : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    socket_ = root_ + "/lmtp";
    // The setting ends in a space, while the expected outcomes name the socket without one, so the
    // agent has to drop it.
    snprintf(LMTP, sizeof LMTP, "%s ", socket_.c_str());
  }
  void TearDown() override {
    // LMTP and the environment outlast a test, so both are reset here, even when a failed
    // assertion has left the test early.
    LMTP[0] = '\0';
    unsetenv("BERTHD_LMTP_WAIT");
    AgentRun::TearDown();
  }

  std::string socket_;
};

TEST_F(Lmtp, EachRecipientGetsTheOutcomeOfItsOwnReply) {
  writeFile(root_ + "/etc/mail/aliases", "team: ann, bob\n");
  queue("Subject: hi\n.\n..two\nlast", "<s@x>",
        {"<team@x>", "<carol@x>", "<Ann@y>", "<dan@x>"});
  // Entries in order: greeting, LHLO (one entry of two lines), MAIL, four RCPTs, DATA, then two
  // replies after the closing dot, because only ann and bob were accepted, and last QUIT.
  ScriptedService service(
      socket_, {"220 lmtp ready", "250-lmtp\r\n250 PIPELINING", "250 ok", "250 ann ok",
                "250 bob ok", "550 no carol", "451 dan later", "354 go",
                "250 2.0.0 ann saved", "452 4.2.2 bob over quota", "--", "221 bye"});
  // bob's 452 and dan's 451 make the run temporary; carol's 550 is final and leaves nothing to
  // retry.
  EXPECT_EQ(deliver(), EX_TEMPFAIL);
  const std::string sent = service.received();
  EXPECT_NE(sent.find("LHLO "), std::string::npos);
  EXPECT_NE(sent.find("MAIL FROM:<s@x>\r\nRCPT TO:<ann>\r\nRCPT TO:<bob>\r\n"
                      "RCPT TO:<carol>\r\nRCPT TO:<dan>\r\nDATA\r\n"
                      "Subject: hi\r\n..\r\n...two\r\nlast\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << sent;
  const std::string at = "LMTP " + socket_ + ": ";
  // Five outcomes from four RCPTs: team yields one each for ann and bob, and <Ann@y> is the same
  // account as ann, so it repeats her reply without a second hand-off.
  EXPECT_EQ(
      outcomes(),
      (std::vector<std::string>{
          "delivered C.test from <s@x> to <team@x>: " + at + "250 2.0.0 ann saved",
          "deferred C.test from <s@x> to <team@x>: " + at + "452 4.2.2 bob over quota",
          "undeliverable C.test from <s@x> to <carol@x>: " + at + "550 no carol",
          "delivered C.test from <s@x> to <Ann@y>: " + at + "250 2.0.0 ann saved",
          "deferred C.test from <s@x> to <dan@x>: " + at + "451 dan later"}));
  // ann has it; team stays for bob, dan for himself.
  ControlFile left;
  ASSERT_EQ(controlRead(controlPath_.c_str(), &left), 0);
  EXPECT_EQ(left.recipients, (std::vector<std::string>{"<team@x>", "<dan@x>"}));
  EXPECT_EQ(left.delivered, std::vector<std::string>{"ann"});
  EXPECT_FALSE(exists(mailbox("ann")));
}

TEST_F(Lmtp, RetryHandsOnlyWhatIsLeft) {
  queue("Subject: hi\n", "<>", {"<ann@x>", "<bob@x>"});
  // The control file as an earlier run would leave it: ann is still a recipient but also marked
  // DELIVERED, so only bob may be named to the service.
  writeFile(controlPath_, controlText("<>", {"<ann@x>", "<bob@x>"}) + "DELIVERED\tann\n");
  ScriptedService service(socket_, {"220 ready", "250 hi", "250 ok", "250 bob ok",
                                    "354 go", "250 bob saved", "--", "221 bye"});
  EXPECT_EQ(deliver(), 0);
  const std::string sent = service.received();
  EXPECT_NE(sent.find("MAIL FROM:<>\r\nRCPT TO:<bob>\r\nDATA\r\n"), std::string::npos)
      << sent;
  EXPECT_FALSE(exists(controlPath_));
}

TEST_F(Lmtp, ServiceThatIsDownOrSilentDefers) {
  struct Case {
    const char *what;
    std::vector<std::string> script;  // empty: nobody listens
    const char *cause;
  };
  const Case cases[] = {
      {"down", {}, "No such file or directory"},
      {"silent after MAIL", {"220 ready", "250 hi", ""}, "reading: no answer in time"},
      {"refusing MAIL for now", {"220 ready", "250 hi", "421 closing"}, "421 closing"},
      {"closing at DATA",
       {"220 ready", "250 hi", "250 ok", "250 ok"},
       "the service closed the connection"},
  };
  // Keeps the wait for the silent service short.
  setenv("BERTHD_LMTP_WAIT", "1", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a path with no socket file: bind() fails on an existing one, and "down"
    // expects the name to be missing.
    loggedTexts().clear();
    (void)unlink(socket_.c_str());
    queue("Subject: hi\n", "<s@x>", {"<ann@x>"});
    // Destroyed at the end of each pass, so its thread is joined before the next case reuses the
    // path.
    std::optional<ScriptedService> service;
    if (!c.script.empty()) service.emplace(socket_, c.script);
    EXPECT_EQ(deliver(), EX_TEMPFAIL);
    EXPECT_EQ(outcomes(),
              std::vector<std::string>{"deferred C.test from <s@x> to <ann@x>: LMTP " +
                                       socket_ + ": " + c.cause});
    EXPECT_EQ(readFile(controlPath_), controlText("<s@x>", {"<ann@x>"}));
  }
}

// The service as the configuration names it: host:port, [address]:port,
// or something that is neither; nothing listens at these ports.
TEST_F(Lmtp, ServiceNamesThatAreNotThereDefer) {
  struct Case {
    const char *service;
    const char *cause;
  };
  const Case cases[] = {
      {"127.0.0.1:1", "Connection refused"},
      {"[::1]:1", nullptr},  // refused, or no IPv6 here: deferred either way
      {"lmtp-without-port", "not a socket's path or host:port"},
      {"127.0.0.1:", "not a socket's path or host:port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    loggedTexts().clear();
    snprintf(LMTP, sizeof LMTP, "%s", c.service);
    queue("Subject: hi\n", "<s@x>", {"<ann@x>"});
    EXPECT_EQ(deliver(), EX_TEMPFAIL);
    ASSERT_EQ(outcomes().size(), 1u);
    const std::string head =
        "deferred C.test from <s@x> to <ann@x>: LMTP " + std::string(c.service) + ": ";
    // rfind() from position 0 matches only at the start, so this checks the prefix whatever the
    // cause after it.
    EXPECT_EQ(outcomes()[0].rfind(head, 0), 0u) << outcomes()[0];
    if (c.cause != nullptr) {
      EXPECT_EQ(outcomes()[0], head + c.cause);
    }
  }
}

TEST(LmtpStuffer, DotsAndLineEnds) {
  struct Case {
    std::vector<std::string> pieces;
    const char *sent;
  };
  // An empty message is just the closing dot. In "c." the dot is not at a line's start and stays
  // single, but the missing line end is added before the closing dot.
  const Case cases[] = {
      {{""}, ".\r\n"},
      {{".\n"}, "..\r\n.\r\n"},
      {{"a\n", ".b\n", "c."}, "a\r\n..b\r\nc.\r\n.\r\n"},
      {{"a\n."}, "a\r\n..\r\n.\r\n"},  // a dot at a piece's start after a line end
      {{"x\ry\n"}, "x\ry\r\n.\r\n"},   // a bare CR is text
  };
  for (const Case &c : cases) {
    LmtpStuffer stuffer;
    std::string out;
    // One stuffer takes all the pieces, since whether a dot begins a line can depend on how the
    // piece before it ended.
    for (const std::string &piece : c.pieces)
      stuffer.feed(piece.data(), piece.size(), &out);
    stuffer.finish(&out);
    EXPECT_EQ(out, c.sent);
  }
}

}  // namespace
