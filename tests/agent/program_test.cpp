// tests/agent/program_test.cpp — the built agent run as the daemon runs it:
// command line, exit codes, locking against a mail reader, and a mailbox
// write that fails half way. The recipient is root, whose mailbox the agent
// writes whether it runs as root (root is an account) or as an ordinary
// user (every safe name is a mailbox of that user).
//
// The program is found through BERTHD_AGENT_BIN, or else beside the test
// program in the build directory; without it these tests are skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sysexits.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_fixture.h"
#include "tests/fakes/wait.h"

namespace {

std::string agentBinary() {
  const char *env = getenv("BERTHD_AGENT_BIN");
  if (env != nullptr && env[0] != '\0') return env;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "vudeZararad";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

// The mailbox text with the date of every From line (the agent's own clock)
// replaced by kWhenText, once the date is seen to have the ctime form.
std::string withFixedDates(const std::string &text) {
  static const std::regex fromLine(
      "From [^ ]+ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    std::string bare = line.substr(0, line.size() - 1);
    if (bare.size() > 24 && std::regex_match(bare, fromLine)) {
      line = bare.substr(0, bare.size() - 24) + kWhenText + "\n";
    }
    out += line;
    start = end;
  }
  return out;
}

// Whether the kernel's table of file locks (/proc/locks) shows a lock of
// `kind` ("POSIX" for fcntl, "FLOCK") by process `pid` on the file with
// inode `inode`: one it holds, or with `blocked` one it waits for.
bool lockShown(pid_t pid, const std::string &kind, ino_t inode, bool blocked) {
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string id, first, advisory, mode, owner, file;
    words >> id >> first;
    const bool waits = first == "->";
    std::string lockKind = first;
    if (waits) words >> lockKind;
    words >> advisory >> mode >> owner >> file;
    if (waits == blocked && lockKind == kind && owner == std::to_string(pid) &&
        file.substr(file.rfind(':') + 1) == std::to_string(inode))
      return true;
  }
  return false;
}

const char kData[] = "Received: from client\n\nFrom the start\n";
const char kQuoted[] = "Received: from client\n\n>From the start\n";

class AgentProgram : public AgentRoot {
 protected:
  void SetUp() override {
    AgentRoot::SetUp();
    binary_ = agentBinary();
    if (binary_.empty()) GTEST_SKIP() << "vudeZararad not built";
  }

  // Starts the agent with these arguments after its name; its standard
  // error goes to a file. A non-zero fileLimit caps the size of files it
  // writes (RLIMIT_FSIZE), so that a write fails part way.
  pid_t start(const std::vector<std::string> &args, rlim_t fileLimit = 0) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("vudeZararad"));
    for (const std::string &a : args) {
      argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::string errPath = root_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      if (fileLimit != 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the cap fails with EFBIG
        struct rlimit limit = {fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      execv(binary_.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for the agent: its exit code, or -1 when it did not exit. An agent
  // still running after 30 seconds is hung: it is killed.
  static int finish(pid_t pid) {
    int status = 0;
    if (!waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                   std::chrono::seconds(30))) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the agent hung";
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int run(const std::vector<std::string> &args, rlim_t fileLimit = 0) {
    return finish(start(args, fileLimit));
  }

  std::string mailboxText(const std::string &local) const {
    return withFixedDates(readFile(mailbox(local)));
  }

  std::string errors() const { return readFile(root_ + "/stderr"); }

  std::string binary_;
};

TEST_F(AgentProgram, ExitCodes) {
  queue(kData, "<bob@example.test>", {"<root@example.test>"});
  const std::string missing = root_ + "/var/spool/mailq/incoming/C.missing";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderrHas;
  };
  const Case cases[] = {
      {{}, EX_TEMPFAIL, "usage"},
      {{"-C"}, EX_TEMPFAIL, "usage"},
      {{"-x", "-C", controlPath_}, EX_TEMPFAIL, "usage"},
      {{"-C", controlPath_, "extra"}, EX_TEMPFAIL, "usage"},
      {{"-C", missing}, EX_TEMPFAIL, missing + ": No such file or directory"},
      {{"-C", controlPath_}, 0, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.args), c.code) << c.stderrHas;
    EXPECT_NE(errors().find(c.stderrHas), std::string::npos) << errors();
  }
  // The mailbox is the one under the inherited root.
  EXPECT_EQ(mailboxText("root"), mboxEntry("bob@example.test", kQuoted));
}

TEST_F(AgentProgram, UnwritableMailboxRewritesTheControlFile) {
  queue(kData, "<bob@example.test>", {"<root@x>", "<.dot@x>"});
  ASSERT_EQ(mkdir(mailbox("root").c_str(), 0755), 0);
  EXPECT_EQ(run({"-C", controlPath_}), EX_TEMPFAIL);
  EXPECT_NE(errors().find(mailbox("root") + ": Is a directory"), std::string::npos)
      << errors();
  EXPECT_EQ(readFile(controlPath_), controlText("<bob@example.test>", {"<root@x>"}));

  ASSERT_EQ(rmdir(mailbox("root").c_str()), 0);
  EXPECT_EQ(run({"-C", controlPath_}), 0);
  EXPECT_EQ(mailboxText("root"), mboxEntry("bob@example.test", kQuoted));
}

TEST_F(AgentProgram, FailedWriteCutsTheMailboxBack) {
  const std::string old = mboxEntry("earlier", "an older message\n");
  writeFile(mailbox("root"), old);
  queue("Received: from client\n\n" + std::string(20000, 'x') + "\n", "<>", {"<root@x>"});
  EXPECT_EQ(run({"-C", controlPath_}, 8192), EX_TEMPFAIL);
  EXPECT_EQ(readFile(mailbox("root")), old);
  EXPECT_EQ(readFile(controlPath_), controlText("<>", {"<root@x>"}));
}

// A mail reader holding any of the three locks on the mailbox makes the
// agent wait; it delivers as soon as the lock is gone, and gives up with a
// temporary failure when the wait is over. The dot-lock comes first: the
// agent is seen waiting for a kernel lock in the kernel's table while its
// dot-lock stands; behind another's dot-lock it takes no kernel lock, and
// kDotLockWindow (four of its polls) shows that it does not go on without
// the dot-lock.
TEST_F(AgentProgram, WaitsForTheMailboxLocksForALimitedTime) {
  const std::string lockFile = mailbox("root") + ".lock";
  for (const char *kind : {"fcntl", "flock", "dot-lock"}) {
    for (bool released : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (released ? " released" : " kept"));
      ASSERT_EQ(unlink(mailbox("root").c_str()) == 0 || errno == ENOENT, true);
      queue(kData, "<bob@x>", {"<root@x>"});
      // Close-on-exec, or the agent would hold the reader's flock itself.
      int reader = open(mailbox("root").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(reader, 0);
      if (std::string(kind) == "flock") {
        ASSERT_EQ(flock(reader, LOCK_EX), 0);
      } else if (std::string(kind) == "fcntl") {
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(reader, F_SETLK, &lock), 0);
      } else {
        writeFile(lockFile, "1\n");
      }
      setenv("BERTHD_LOCK_WAIT", released ? "20" : "1", 1);
      pid_t pid = start({"-C", controlPath_});
      unsetenv("BERTHD_LOCK_WAIT");
      if (!released) {
        EXPECT_EQ(finish(pid), EX_TEMPFAIL);
        EXPECT_NE(errors().find("still locked after 1 seconds"), std::string::npos)
            << errors();
        EXPECT_EQ(readFile(controlPath_), controlText("<bob@x>", {"<root@x>"}));
        (void)unlink(lockFile.c_str());
        close(reader);
        continue;
      }
      // Looked at through the reader's descriptor: closing any other one of
      // this process would drop its fcntl lock.
      struct stat st;
      ASSERT_EQ(fstat(reader, &st), 0);
      const std::string k(kind);
      if (k == "dot-lock") {
        constexpr auto kDotLockWindow = std::chrono::milliseconds(200);
        std::this_thread::sleep_for(kDotLockWindow);
        EXPECT_FALSE(lockShown(pid, "POSIX", st.st_ino, false) ||
                     lockShown(pid, "POSIX", st.st_ino, true))
            << "the agent took a kernel lock before the dot-lock";
      } else {
        EXPECT_TRUE(waitUntil([&] {
          return lockShown(pid, k == "fcntl" ? "POSIX" : "FLOCK", st.st_ino, true);
        })) << "the agent is not seen waiting for the lock";
        EXPECT_EQ(readFile(lockFile), std::to_string(pid) + "\n")
            << "the agent waits without its dot-lock";
      }
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
      ASSERT_EQ(fstat(reader, &st), 0);
      EXPECT_EQ(st.st_size, 0);
      if (k == "dot-lock") (void)unlink(lockFile.c_str());
      close(reader);  // releases the kernel locks
      EXPECT_EQ(finish(pid), 0);
      EXPECT_EQ(mailboxText("root"), mboxEntry("bob@x", kQuoted));
      EXPECT_FALSE(exists(lockFile));
    }
  }
}

}  // namespace
