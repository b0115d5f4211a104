// tests/spool/agent_stub.cpp — the test binary doubles as the delivery agent.
//
// The fixture links the agent's path to this binary. Started under the name
// "vudeZararad", it appends its whole argument vector (one line, words
// separated by blanks) to agent.log under BERTHD_ROOT, waits while
// SPOOL_TEST_AGENT_HOLD names a file that does not exist yet, and exits with
// SPOOL_TEST_AGENT_EXIT. It does so before main, so no test runs in it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  int fd = open("/proc/self/cmdline", O_RDONLY);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) all.append(buf, got);
  close(fd);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

__attribute__((constructor)) void actAsAgent() {
  std::vector<std::string> args = ownArguments();
  if (args.empty() || args[0] != "vudeZararad") return;
  const char *root = getenv("BERTHD_ROOT");
  std::string line;
  for (const auto &arg : args) line += (line.empty() ? "" : " ") + arg;
  line += "\n";
  std::string logPath = std::string(root ? root : "") + "/agent.log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  if (const char *hold = getenv("SPOOL_TEST_AGENT_HOLD")) {
    for (int i = 0; i < 2000 && access(hold, F_OK) != 0; ++i) usleep(10000);
  }
  const char *code = getenv("SPOOL_TEST_AGENT_EXIT");
  _exit(code ? atoi(code) : 0);
}

}  // namespace
