// tests/session/conndata_test.cpp — the session record, its registry, the
// greeting, the accessors, the state names and the state dump.
#include <climits>
#include <cstring>

#include "tests/session/session_fixture.h"

namespace {

using Sessions = SessionTest;

// The text from ctime ends in a line feed and lies in a buffer that later calls reuse, hence the
// copy into a string.
std::string ctimeText(time_t when) { return ctime(&when); }

std::string dumpOf(const char *machine, const char *state, time_t timeout,
                   const char *lastLine) {
  // Because of that line feed, the period after the timeout starts a line of its own in the dump.
  return std::string("machine = ") + machine + ".\n\tstate = " + state +
         ".\n\ttimeout = " + ctimeText(timeout) + ".\n\tlast line = \"" + lastLine + "\"";
}

TEST_F(Sessions, IncomingCallRegistersAndGreets) {
  Client &client = connect("192.0.2.7", "5123");
  ASSERT_NE(client.session, nullptr);
  EXPECT_EQ(loggedTexts(),
            std::vector<std::string>{"Incoming Call from 192.0.2.7.5123."});
  EXPECT_EQ(client.replies(),
            "220 berth.example.test Simple Mail Transfer Service Ready\r\n");
  EXPECT_EQ(client.session->conn, &client.conn);
  EXPECT_STREQ(client.session->peer->machine, "192.0.2.7");
  EXPECT_EQ(client.state(), sss_init);
  // The timeout is an absolute tick: the current one plus 300.
  EXPECT_EQ(client.session->timeout, kTick + 300);
  EXPECT_EQ(client.session->lastLine, nullptr);
  EXPECT_EQ(client.session->partial, nullptr);
  EXPECT_EQ(client.session->helo, nullptr);
  EXPECT_EQ(client.session->message, nullptr);
  EXPECT_EQ(registeredSessions(), std::vector<ConnData *>{client.session});
  // The registry is keyed by the peer's machine name alone; the port is not part of the key.
  EXPECT_EQ(tableGetValueByString(connDataTable, "192.0.2.7"), client.session);
}

// A session whose record, line list or registration cannot be made is
// released at once and the connection refused without a greeting.
TEST_F(Sessions, SessionThatCannotBeMadeIsRefused) {
  // Making the registry under the squeeze would use up the spare nodes, and the failures would
  // then come at other places than the two meant here.
  connect().close();             // the registry exists from here on
  for (size_t spare : {0, 1}) {  // no node for the line list; none for the entry
    // The squeeze ends with each turn of the loop, so the connection after the loop has the whole
    // pool again and must succeed.
    PoolSqueeze squeeze(spare);
    Client &client = connect();
    EXPECT_EQ(client.session, nullptr) << spare;
    EXPECT_EQ(client.conn.sent, "") << spare;
    EXPECT_TRUE(registeredSessions().empty()) << spare;
  }
  Client &client = connect();
  EXPECT_NE(client.session, nullptr);
}

TEST_F(Sessions, InitRegistersTheSmtpListener) {
  EXPECT_EQ(fakeListener.service, "smtp");
  EXPECT_EQ(fakeListener.backlog, 10);
  EXPECT_EQ(fakeListener.newFunc, incomingCall);
  EXPECT_EQ(fakeListener.readFunc, readConnData);
  EXPECT_EQ(fakeListener.freeFunc, freeConnData);
}

TEST_F(Sessions, DumpOfAFreshSessionAndAfterALine) {
  Client &client = connect();
  // Drops the log text of the incoming call, so that only the dump is compared.
  loggedTexts().clear();
  dumpAllConnData(2);
  EXPECT_EQ(loggedTexts(), std::vector<std::string>{
                               dumpOf("127.0.0.1", "sss_init", kTick + 300, "NIL")});

  // The read clears the timeout (shown as the epoch); the dispatcher cut the
  // line in place, so only the command word remains.
  client.send("HELO some.client\r\n");
  loggedTexts().clear();
  dumpAllConnData(2);
  EXPECT_EQ(loggedTexts(),
            std::vector<std::string>{dumpOf("127.0.0.1", "sss_ready", 0, "HELO")});
}

TEST_F(Sessions, DumpWithoutSessionsLogsNothing) {
  dumpAllConnData(2);  // no registry yet
  EXPECT_TRUE(loggedTexts().empty());
  connect().close();
  loggedTexts().clear();
  dumpAllConnData(2);  // an empty registry
  EXPECT_TRUE(loggedTexts().empty());
}

TEST_F(Sessions, TwoSessionsFromOneMachine) {
  Client &first = connect("10.1.1.1", "1000");
  Client &second = connect("10.1.1.1", "1001");
  // Machine and timeout are the same in both dumps, so the state is what tells them apart and
  // shows that the walk goes in order of registration.
  first.session->state = sss_mail;
  loggedTexts().clear();
  dumpAllConnData(2);
  EXPECT_EQ(loggedTexts(), (std::vector<std::string>{
                               dumpOf("10.1.1.1", "sss_mail", kTick + 300, "NIL"),
                               dumpOf("10.1.1.1", "sss_init", kTick + 300, "NIL")}));

  ConnData *kept = second.session;
  first.close();
  // Both entries have the same key, so the release must take out the first session's entry and
  // leave the other, which the lookup then finds.
  EXPECT_EQ(registeredSessions(), std::vector<ConnData *>{kept});
  EXPECT_EQ(tableGetValueByString(connDataTable, "10.1.1.1"), kept);
  second.close();
  EXPECT_TRUE(registeredSessions().empty());
}

// A release during a registry walk waits for the end of the walk and still
// happens exactly once (the sanitizer build checks the "once").
TEST_F(Sessions, ReleaseDuringAWalkIsDeferred) {
  Client &first = connect();
  Client &second = connect();
  struct Walk {
    ConnData *victim;
    int visited = 0;
  } walk{first.session};
  // The callback is a plain function pointer, so the lambda captures nothing and gets its Walk
  // through the data argument. Returning 0 lets the walk go on.
  tableDoForEachEntry(
      connDataTable,
      [](void *value, void *data) {
        Walk *w = static_cast<Walk *>(data);
        // This asks for the release from inside the callback. If the record were freed at once,
        // the check of its peer below would read freed memory.
        if (value == w->victim) freeConnData(value);
        // The record is still whole until the walk ends.
        EXPECT_STREQ(static_cast<ConnData *>(value)->peer->machine, "127.0.0.1");
        ++w->visited;
        return 0;
      },
      &walk);
  // The client would otherwise keep a pointer to a freed record.
  first.session = nullptr;  // released by the walk's end
  EXPECT_EQ(walk.visited, 2);
  EXPECT_EQ(registeredSessions(), std::vector<ConnData *>{second.session});
}

TEST_F(Sessions, ReleasingASessionReleasesItsMessageOnce) {
  Client &client = inTransaction();
  client.send("DATA\r\nline\r\n");
  // The path has to be taken while the session lives, since the message goes with it. No "." line
  // was sent, so the message is unfinished and its spool file must disappear with the session.
  std::string path = spoolPath(connDataMessage(client.session));
  ASSERT_TRUE(std::filesystem::exists(path));
  client.close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(registeredSessions().empty());
  freeConnData(nullptr);  // does nothing
}

TEST_F(Sessions, StateNames) {
  struct Case {
    int state;
    const char *name;
  };
  // The value 7 lies between two named states but has no name itself. INT_MIN gives the longest
  // text: 19 characters, or 20 bytes with the terminator.
  const Case cases[] = {
      {0, "sss_init"},  {1, "sss_ready"},   {2, "sss_mail"},
      {3, "sss_rcpt"},  {4, "sss_data"},    {5, "sss_dataError"},
      {6, "sss_quit"},  {7, "UNKNOWN 7"},   {8, "sss_end"},
      {9, "UNKNOWN 9"}, {-1, "UNKNOWN -1"}, {INT_MIN, "UNKNOWN -2147483648"},
  };
  for (const Case &c : cases) EXPECT_STREQ(stateName(c.state), c.name) << c.state;
  // A caller has to use or copy such a text before it asks for another unknown state. Here the
  // pointer obtained for 7 reads "UNKNOWN 42" after the second call.
  const char *unknown = stateName(7);
  stateName(42);
  EXPECT_STREQ(unknown, "UNKNOWN 42");  // one static buffer, overwritten
}

TEST_F(Sessions, AccessorsAndTimeouts) {
  Client &client = connect();
  ConnData *session = client.session;
  EXPECT_EQ(connDataPeer(session), session->peer);
  char *stored = connDataHeloSet(session, "first");
  EXPECT_STREQ(stored, "first");
  EXPECT_STREQ(connDataHeloSet(session, "second"), "second");
  EXPECT_EQ(connDataHelo(session), session->helo);

  Message *fake = reinterpret_cast<Message *>(&client);  // only stored, never used
  connDataMessageSet(session, fake);
  EXPECT_EQ(connDataMessage(session), fake);
  // Releasing a session also releases its message, so the fake pointer must be taken out before
  // the session ends.
  connDataMessageSet(session, nullptr);

  // The tick is moved to show that the argument counts from now: 60 + 240 puts the timeout at
  // kTick + 300.
  tickTime = kTick + 60;
  setConnTimeout(session, 240);
  EXPECT_EQ(session->timeout, kTick + 300);
  clearConnTimeout(session);
  EXPECT_EQ(session->timeout, 0);

  // Without a session the getters, and the setter that returns a value, give null; the other calls
  // do nothing.
  EXPECT_EQ(connDataMessage(nullptr), nullptr);
  EXPECT_EQ(connDataPeer(nullptr), nullptr);
  EXPECT_EQ(connDataHelo(nullptr), nullptr);
  EXPECT_EQ(connDataHeloSet(nullptr, "x"), nullptr);
  connDataMessageSet(nullptr, fake);
  setConnTimeout(nullptr, 5);
  clearConnTimeout(nullptr);
}

// Long peer names, a long node name and a long last line are cut to the
// 256-byte buffers (the sanitizer build checks that nothing is overrun).
TEST_F(Sessions, LongNamesAreCutToTheirBuffers) {
  static char longNode[400];
  // Static storage starts out as zeros, so filling 399 of the 400 bytes leaves a terminator.
  memset(longNode, 'n', sizeof longNode - 1);
  setNodeNames(longNode, ".example.test");
  const std::string machine(1000, 'm');
  const std::string detail(1000, 'd');
  Client &client = connect(machine, detail);
  ASSERT_EQ(loggedTexts().size(), 1u);
  // The 19 characters of "Incoming Call from " leave room for 236 of the machine name, so the
  // detail does not appear at all.
  EXPECT_EQ(loggedTexts()[0], ("Incoming Call from " + machine).substr(0, 255));
  std::string greeting = client.replies();
  // The line end is added after the cut, so even a shortened greeting is a complete line.
  EXPECT_EQ(greeting, ("220 " + std::string(fullNodeName)).substr(0, 255) + "\r\n");

  client.session->state = sss_data;
  client.send(std::string(5000, 'L') + "\r\n");
  loggedTexts().clear();
  dumpAllConnData(2);
  ASSERT_EQ(loggedTexts().size(), 1u);
  // The machine name alone fills the dump: 10 characters of label and 245 of the name. The state,
  // the timeout and the last line are cut off.
  EXPECT_EQ(loggedTexts()[0], ("machine = " + machine).substr(0, 255));

  client.session->state = sss_init;
  client.send("HELO " + std::string(3000, 'h') + "\r\n");
  // The HELO name is kept up to 511 characters. The reply is cut to 511 as well and then gets its
  // two-byte line end.
  EXPECT_EQ(strlen(connDataHelo(client.session)), 511u);
  EXPECT_EQ(client.replies().size(), 511u + 2);
}

TEST_F(Sessions, TracesAtTheirLevels) {
  testing::internal::CaptureStderr();
  void *listener = Init(3);
  std::string init = testing::internal::GetCapturedStderr();
  char expected[128];
  // The traces print pointers with %x, so the expected text narrows them to unsigned in the same
  // way.
  snprintf(expected, sizeof expected, "Init(3) Entered.\nInit()  = 0x%x Exited.\n",
           (unsigned)(uintptr_t)listener);
  EXPECT_EQ(init, expected);

  connDebugLevel = 6;
  // The dispatcher's own traces are switched off, so that they do not mix with those of the
  // connection.
  commandDebugLevel = 0;
  testing::internal::CaptureStderr();
  Client &client = connect("127.0.0.1", "7");
  std::string call = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      call,
      "Incoming Call from 127.0.0.1.7.\n"
      "berthdConnSend(220 berth.example.test Simple Mail Transfer Service Ready)\n");

  // Both addresses are noted before the close, after which the session is gone.
  unsigned conn = (unsigned)(uintptr_t)&client.conn;
  unsigned session = (unsigned)(uintptr_t)client.session;
  testing::internal::CaptureStderr();
  client.send("NOOP\r\n");
  client.close();
  char trace[512];
  // The release is nested: the connection service's call removes the registry entry, whose
  // callback calls freeConnData for the same session again. The inner call exits first, hence two
  // "entered" lines followed by two "exiting" lines.
  snprintf(trace, sizeof trace,
           "read(0x%x, 0x%x, NOOP\r\n, 6) Entered.\n"
           "\tAdd line \"NOOP\".\n"
           "berthdConnSend(250 OK)\n"
           "read() Exited.\n"
           "freeConnData(0x%x) entered.\n"  // the connection service
           "freeConnData(0x%x) entered.\n"  // the registry's callback
           "freeConnData(0x%x) exiting.\n"
           "freeConnData(0x%x) exiting.\n",
           conn, session, session, session, session, session);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), trace);
}

}  // namespace
