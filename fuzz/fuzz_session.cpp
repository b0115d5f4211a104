// fuzz/fuzz_session.cpp — the line framing, the command dispatcher, the
// session commands and the mail transaction, through the stand-in connection
// service.
//
// One input: two options bytes, then chunks separated by the byte 0xFF. Each
// chunk goes to a session's read callback as a writable, NUL-terminated copy
// (bytes after a NUL inside a chunk are part of the copy, as on the wire).
// The first options byte:
//   bit 0  two sessions, the chunks going to them in turn;
//   bit 1  the SIGINT state dump runs before the sessions end;
//   bit 2  the second session comes from another machine (else the same one);
//   bit 3  the delivery agent exits 1, so that accepted messages stay queued;
//   bit 4  the sessions are released without waiting for the messages being
//          put on disk (the spool's threads finish them afterwards);
//   bit 5  the idle-session tick runs, late enough to close every session,
//          before the sessions are released;
//   bit 6  a chunk without a line feed stands for its text repeated to about
//          70000 bytes, sent in reads of about 4 KiB, so that lines longer
//          than the longest line framed whole are reached from small inputs;
//   bit 7  the clients read their replies late: a session's output counts as
//          full past kSlowOutput bytes, and before each chunk the harness
//          takes the replies and makes the service's drain calls until no
//          session waits for one, as the service reads nothing meanwhile.
// The second one injects failures:
//   bit 0  once a message's data file is open, its descriptor is pointed at
//          /dev/full, so that the writes of its text fail and the end of the
//          data is refused;
//   bit 1  every sync of a spool file fails (EIO);
//   bit 2  every sync of a spool directory fails (EIO);
//   bit 3  the stand-in service can turn a connection to TLS, so that EHLO
//          offers STARTTLS and STARTTLS is carried out.
// The extended dialogue is on throughout (ESMTP yes): a client that greets
// with HELO gets the HELO dialogue all the same.
// As the connection service does, a session held while the spool works on
// the disk for its reply gets no chunk: after every chunk the harness runs
// what the spool's threads hand back until none of their work is pending,
// as the service's loop would.
// Every accepted message starts the delivery agent, which exits 0; after the
// sessions end the harness waits for every agent and reaps it.
//
// FUZZ_SHOW_REPLIES=1 in the environment prints every session's replies.
//
// Checks beyond the sanitizers: every reply line is "ddd " or "ddd-" plus
// text and ends with CR LF; after the sessions have ended and the agents have
// been reaped, the registry and both job tables are empty, no commit is
// pending and no connection is held; with an agent that
// exits 0 neither spool directory holds a file (delivered messages are
// removed by the reaping, refused or unfinished ones when they are
// released); with one that exits 1 the control directory holds only "C."
// files, each naming its own existing data file that begins with the
// "Received:" line and listing a sender and at least one recipient, and the
// data directory holds no file that no control file names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "mail/table.h"
#include "platform/files/durable.h"
#include "platform/paths/paths.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "runtime/tick.h"
#include "session/session.h"
#include "spool/commit.h"
#include "spool/delivery.h"
#include "spool/message.h"
#include "spool/transaction.h"
#include "spool/workers.h"
#include "tests/fakes/fake_conn.h"
#include "tests/fakes/spool_idle.h"
#include "tests/fakes/temp_root.h"

namespace {

constexpr uint8_t kChunkBreak = 0xFF;
constexpr uint8_t kTwoSessions = 1;
constexpr uint8_t kDump = 2;
constexpr uint8_t kOtherMachine = 4;
constexpr uint8_t kAgentFails = 8;
constexpr uint8_t kReleaseEarly = 16;
constexpr uint8_t kIdleTick = 32;
constexpr uint8_t kLongChunks = 64;
constexpr uint8_t kSlowReaders = 128;

constexpr uint8_t kFailWrites = 1;
constexpr uint8_t kFailFileSyncs = 2;
constexpr uint8_t kFailDirSyncs = 4;
constexpr uint8_t kTlsAvailable = 8;

constexpr size_t kLongTotal = 70000;  // more than the longest line framed whole
constexpr size_t kLongRead = 4096;
constexpr size_t kSlowOutput = 100;
constexpr int kSettleMs = 20000;

// FUZZ_SHOW_REPLIES=1 prints what each session was sent (for a single input).
bool showReplies = false;
int fullFd = -1;
// The sync failures of the current input; read by the commit workers.
std::atomic<int> syncFailures{0};
dev_t fullDevice = 0;

char node[] = "berth";
char machineA[] = "127.0.0.1";
char machineB[] = "::1";
char detailA[] = "40000";
char detailB[] = "40001";

int countEntries(Table *table) {
  int count = 0;
  tableDoForEachEntry(
      table, [](void *, void *data) { return ++*static_cast<int *>(data); }, &count);
  return count;
}

// Fails the syncs of spool files or directories that the input asks to;
// every other step is made.
DurableAnswer injectedSync(const DurableCall &call) {
  bool directory = call.step == DurableStep::kSyncDirectory;
  bool sync = directory || call.step == DurableStep::kSyncData ||
              call.step == DurableStep::kSyncFile;
  if (sync && (syncFailures.load() & (directory ? kFailDirSyncs : kFailFileSyncs))) {
    errno = EIO;
    return DurableAnswer::kFail;
  }
  return DurableAnswer::kGo;
}

// Points the open data file of the session's message at /dev/full (no write
// of it is outstanding: the harness has settled before each chunk).
void failDataWrites(ConnData *session) {
  Message *message = connDataMessage(session);
  if (message == nullptr || message->sink == nullptr || message->sink->fd < 0) return;
  int fd = message->sink->fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == fullDevice) return;
  if (dup3(fullFd, fd, O_CLOEXEC) < 0) fuzzFail("dup3 onto a data file failed");
}

void checkReplies(const std::string &sent) {
  size_t at = 0;
  while (at < sent.size()) {
    size_t end = sent.find("\r\n", at);
    if (end == std::string::npos) fuzzFail("reply without CR LF: " + sent.substr(at));
    std::string line = sent.substr(at, end - at);
    bool coded = line.size() >= 4 && isdigit(static_cast<unsigned char>(line[0])) &&
                 isdigit(static_cast<unsigned char>(line[1])) &&
                 isdigit(static_cast<unsigned char>(line[2])) &&
                 (line[3] == ' ' || line[3] == '-');
    if (!coded || line.find('\n') != std::string::npos)
      fuzzFail("malformed reply line: " + line);
    at = end + 2;
  }
}

// Runs what the spool's threads hand back until none of their work is
// pending; then no session may still be held.
void settle(FakeConn *conns, int count) {
  if (!settleSpool(kSettleMs)) fuzzFail("the spool's work was not done within 20 s");
  for (int i = 0; i < count; i++)
    if (conns[i].held) fuzzFail("a connection is still held with no commit pending");
}

// The clients read what they were sent (kept in `taken` for the checks) and
// the service makes its drain calls, with the spool's work run between them,
// until no session waits for one.
void drainAll(FakeConn *conns, ConnData **live, std::string *taken, int count) {
  for (bool drained = true; drained;) {
    drained = false;
    for (int i = 0; i < count; i++) {
      if (!conns[i].drainWanted) continue;
      taken[i] += conns[i].sent;
      conns[i].sent.clear();
      conns[i].drainWanted = false;
      char empty[1] = "";
      readConnData(&conns[i], live[i], empty, 0);
      settle(conns, count);
      drained = true;
    }
  }
}

// Waits for the agent of every delivery job and accounts for its end, so
// that no agent outlives the input that started it. Only the
// jobs' own children are waited for: the sanitizers keep a symbolizer child
// of their own running.
void reapAllAgents() {
  for (int left; (left = countEntries(jobsByPid)) > 0;) {
    pid_t pid = 0;
    tableDoForEachEntry(
        jobsByPid,
        [](void *job, void *out) {
          *static_cast<pid_t *>(out) = static_cast<DeliveryJob *>(job)->pid;
          return 0;
        },
        &pid);
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid) fuzzFail("the agent of a delivery job is no child");
    childExited(pid, status);
    if (countEntries(jobsByPid) >= left) fuzzFail("an ended agent was not accounted for");
  }
  // The files of delivered messages are removed by a file worker.
  if (!settleSpool(kSettleMs))
    fuzzFail("the files of delivered messages were not removed within 20 s");
}

void checkSpoolEmpty() {
  for (const char *dir : {pathDataSpool(), pathControlSpool()}) {
    std::vector<std::string> left = fuzzEmptyDir(dir);
    if (!left.empty()) fuzzFail(std::string("file left in ") + dir + ": " + left[0]);
  }
}

std::string readText(const std::string &path) {
  std::string text;
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return text;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, got);
  fclose(fp);
  return text;
}

// The queue after agents that failed: consistent control and data files.
void checkQueueAndEmpty() {
  const std::string dataDir = pathDataSpool();
  const std::string controlDir = pathControlSpool();
  std::vector<std::string> named;
  for (const std::string &name : TempRoot::namesIn(controlDir)) {
    if (name.compare(0, 2, "C.") != 0)
      fuzzFail("not a control file in the queue: " + name);
    std::string text = readText(controlDir + "/" + name);
    std::string dataLine = text.substr(0, text.find('\n'));
    if (dataLine.compare(0, 5, "DATA\t") != 0)
      fuzzFail("control file without DATA first: " + name);
    std::string dataPath = dataLine.substr(5);
    if (dataPath.compare(0, dataDir.size() + 3, dataDir + "/D.") != 0)
      fuzzFail("control file names a data file outside the data spool: " + dataPath);
    named.push_back(dataPath.substr(dataDir.size() + 1));
    size_t sender = text.find("\nSENDER\t");
    if (sender != dataLine.size() ||
        text.find("\nRCPT\t", sender + 1) == std::string::npos || text.back() != '\n')
      fuzzFail("control file without its sender and recipients: " + name);
    if (readText(dataPath).compare(0, 15, "Received: from ") != 0)
      fuzzFail("queued data file missing or without its Received line: " + dataPath);
  }
  std::vector<std::string> data = TempRoot::namesIn(dataDir);
  std::sort(named.begin(), named.end());
  if (std::adjacent_find(named.begin(), named.end()) != named.end())
    fuzzFail("two control files name one data file");
  if (named != data) fuzzFail("a data file that no control file names is left");
  fuzzEmptyDir(controlDir);
  fuzzEmptyDir(dataDir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzRootInit();
  // The spool's threads wait on static condition variables for ever; their
  // destructor at exit would wait for them.
  fuzzExitWithoutDestructors();
  const char *show = getenv("FUZZ_SHOW_REPLIES");
  showReplies = show != nullptr && *show == '1';
  fullFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  struct stat st;
  if (fullFd < 0 || fstat(fullFd, &st) != 0) fuzzFail("cannot open /dev/full");
  fullDevice = st.st_rdev;

  setNodeNames(node, ".fuzz.test");
  tickTime = 1000000000;
  // Every event is formatted and handed to the (silenced) system logger;
  // nothing is written to disk.
  LOG_MASK = -1;
  USE_LOG_FILES = 0;
  USE_OSM = 0;
  durableHook.store(injectedSync);
  ESMTP = 1;
  sessionSetMail(&spoolMail);
  Init(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  const uint8_t failures = data[1];
  syncFailures.store(failures & (kFailFileSyncs | kFailDirSyncs));
  fakeTlsAvailable = (failures & kTlsAvailable) != 0;
  const int sessions = (options & kTwoSessions) ? 2 : 1;
  fuzzAgentFails((options & kAgentFails) != 0);

  FakeConn conns[2];
  std::string taken[2];  // replies read before the end (kSlowReaders)
  if (options & kSlowReaders)
    for (FakeConn &conn : conns) conn.outputLimit = kSlowOutput;
  PeerInfo peers[2] = {{machineA, detailA},
                       {(options & kOtherMachine) ? machineB : machineA, detailB}};
  ConnData *live[2] = {nullptr, nullptr};
  for (int i = 0; i < sessions; i++) {
    live[i] = static_cast<ConnData *>(incomingCall(&conns[i], nullptr, &peers[i]));
    if (live[i] == nullptr) fuzzFail("a session could not be made");
  }

  size_t at = 2;
  for (int turn = 0; at <= size; turn++) {
    const uint8_t *end =
        static_cast<const uint8_t *>(memchr(data + at, kChunkBreak, size - at));
    size_t length = end ? static_cast<size_t>(end - (data + at)) : size - at;
    const bool last = end == nullptr;
    ConnData *session = live[turn % sessions];
    // A chunk without a line feed may stand for a long run of the same text,
    // sent in reads of about kLongRead bytes.
    std::string text(reinterpret_cast<const char *>(data + at), length);
    size_t reads = 1;
    if ((options & kLongChunks) && length > 0 && text.find('\n') == std::string::npos) {
      std::string unit = text;
      while (text.size() < kLongRead) text += unit;
      reads = kLongTotal / text.size() + 1;
    }
    for (size_t r = 0; r < reads; r++) {
      drainAll(conns, live, taken, sessions);
      if (failures & kFailWrites) failDataWrites(session);
      std::vector<char> chunk(text.begin(), text.end());
      chunk.push_back('\0');
      readConnData(session->conn, session, chunk.data(),
                   static_cast<int>(chunk.size() - 1));
      if (!(last && r + 1 == reads && (options & kReleaseEarly))) settle(conns, sessions);
    }
    at += length + 1;
  }

  if (options & kDump) dumpAllConnData(SIGINT);
  if (options & kIdleTick) closeIdleSessions(tickTime + 3600);
  for (int i = 0; i < sessions; i++) freeConnData(live[i]);
  // Messages still being put on disk are finished without their sessions.
  if (!settleSpool(kSettleMs))
    fuzzFail("a message of a released session was not put on disk within 20 s");
  for (int i = 0; i < sessions; i++) {
    taken[i] += conns[i].sent;
    if (showReplies) fprintf(stderr, "--- session %d:\n%s", i, taken[i].c_str());
    checkReplies(taken[i]);
  }
  reapAllAgents();
  fuzzForgetAgentRuns();

  if (countEntries(connDataTable) != 0)
    fuzzFail("a released session is still registered");
  if (countEntries(jobsByPid) != 0 || countEntries(jobsByPath) != 0)
    fuzzFail("a delivery job outlived its agent");
  if (options & kAgentFails)
    checkQueueAndEmpty();
  else
    checkSpoolEmpty();
  return 0;
}
