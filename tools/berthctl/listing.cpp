// tools/berthctl/listing.cpp — the queue listing of `berthctl queue` and
// `berthq`.
//
// Lists the control files of the control spool directory, oldest first (by
// modification time): the short id (the unique part of the name), age, the
// size of the data file named by the DATA line, sender, recipients, whether
// a delivery agent runs for it now, and the delivery attempts and last cause
// that the activity log gives, as text with a closing total or (--json) as
// a JSON array. A message the daemon refuses (a DATA path outside the data
// spool, a control or data file that is not a regular file of the queue's
// owner with one link) is listed as refused, with why. "T." files, control
// files still being written by the daemon or rewritten by the agent, are
// listed as "being written"; "H." files are messages the operator holds.
//
// Reads only: the queue is never changed. A delivery agent counts as running
// for a control file when a process's argument vector is exactly
// "vudeZararad", "-C" and that control file's path, as it is started.
#include "tools/berthctl/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "containers/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "queue/agent.h"
#include "queue/control.h"
#include "queue/names.h"
#include "queue/trust.h"
#include "tools/berthctl/commands.h"
#include "tools/berthctl/escape.h"

namespace {

// Reads the whole file at path into *text: true, or false with errno set.
// O_NONBLOCK: a FIFO put under a queue name in the meantime cannot hang us.
bool readAll(const std::string &path, std::string *text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char chunk[8192];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);  // read only: nothing to lose on close
      errno = saved;
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Reads the control file with the queue's one reader.
bool readControl(QueueEntry *entry) {
  ControlFile control;
  if (controlRead(entry->control.c_str(), &control) != 0) return false;
  if (control.hasData) {
    entry->data = control.dataPath;
    if (!spoolDataPathValid(control.dataPath))
      entry->refusal = "data path outside the data spool";
  }
  if (control.hasSender) entry->sender = control.sender;
  entry->recipients = std::move(control.recipients);
  return true;
}

// The argument vectors of the running delivery agents that name a control
// file: the third argument of every process whose arguments are exactly
// "vudeZararad", "-C", path. A relative path is taken from the process's
// working directory, so that it can be compared by file identity.
std::vector<std::string> runningAgentPaths() {
  std::vector<std::string> paths;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return paths;  // no process table: nothing runs
  while (struct dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string cmdline;
    if (!readAll(dir + "/cmdline", &cmdline)) continue;  // ended meanwhile
    std::vector<std::string> argv;
    size_t pos = 0;
    while (pos < cmdline.size()) {
      size_t end = cmdline.find('\0', pos);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(pos, end - pos));
      pos = end + 1;
    }
    if (argv.size() != 3 || argv[0] != kAgentName || argv[1] != kAgentControlFlag)
      continue;
    paths.push_back(argv[2][0] == '/' ? argv[2] : dir + "/cwd/" + argv[2]);
  }
  closedir(proc);
  return paths;
}

// Whether an agent path names this control file: the same text, or a name
// of the same file (another spelling of the same directory).
bool namesControl(const std::string &agentPath, const QueueEntry &entry,
                  const struct stat &control) {
  if (agentPath == entry.control) return true;
  struct stat st;
  return stat(agentPath.c_str(), &st) == 0 && st.st_dev == control.st_dev &&
         st.st_ino == control.st_ino;
}

long long ageSeconds(const QueueEntry &e, time_t now) {
  long long age = static_cast<long long>(now) - e.mtime.tv_sec;
  return age < 0 ? 0 : age;
}

// An age for people: "45s", "3m12s", "2h05m", "3d04h".
std::string ageText(long long s) {
  char text[64];
  if (s < 60) {
    formatBounded(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    formatBounded(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else if (s < 86400) {
    formatBounded(text, sizeof text, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  } else {
    formatBounded(text, sizeof text, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  }
  return text;
}

std::string dataText(const QueueEntry &e) {
  if (!e.data) return "no DATA line";
  if (e.refused) return e.refusal;
  if (e.dataSize) return std::to_string(*e.dataSize) + " bytes";
  if (e.dataErrno == ENOENT || e.dataErrno == ENOTDIR) return "data missing";
  return std::string("data unreadable (") + strerror(e.dataErrno) + ")";
}

// "1 attempt", "3 attempts, last cause: ..."
std::string historyText(const DeliveryHistory &h) {
  std::string text =
      std::to_string(h.attempts) + (h.attempts == 1 ? " attempt" : " attempts");
  if (h.lastCause) text += ", last cause: " + printable(*h.lastCause);
  return text;
}

// "total 3: 2 queued, 1 held", the states in the order of their first entry.
std::string totalText(const std::vector<QueueEntry> &entries) {
  std::vector<std::pair<std::string, int>> counts;
  for (const QueueEntry &e : entries) {
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto &c) { return c.first == stateOf(e); });
    if (it == counts.end())
      counts.emplace_back(stateOf(e), 1);
    else
      it->second++;
  }
  std::string text = "total " + std::to_string(entries.size()) + ":";
  const char *separator = " ";
  for (const auto &[state, count] : counts) {
    text += separator + std::to_string(count) + " " + state;
    separator = ", ";
  }
  return text;
}

void printText(const std::vector<QueueEntry> &entries, time_t now) {
  if (entries.empty()) {
    printf("queue empty\n");
    return;
  }
  for (const QueueEntry &e : entries) {
    printf("%s  %s  %s  %s\n", printable(e.control).c_str(),
           ageText(ageSeconds(e, now)).c_str(), dataText(e).c_str(), stateOf(e));
    printf("  id   %s, %s\n", printable(e.id).c_str(), historyText(e.history).c_str());
    if (e.sender) printf("  from %s\n", printable(*e.sender).c_str());
    for (const std::string &r : e.recipients) {
      printf("  to   %s\n", printable(r).c_str());
    }
  }
  printf("%s\n", totalText(entries).c_str());
}

void printJson(const std::vector<QueueEntry> &entries, time_t now) {
  printf("[");
  const char *separator = "\n";
  for (const QueueEntry &e : entries) {
    std::string recipients;
    for (const std::string &r : e.recipients) {
      recipients += (recipients.empty() ? "" : ", ") + jsonString(r);
    }
    printf(
        "%s{\"id\": %s, \"control\": %s, \"age_seconds\": %lld, \"data\": %s, "
        "\"data_size\": %s, \"sender\": %s, \"recipients\": [%s], "
        "\"running\": %s, \"state\": %s, \"attempts\": %d, \"last_cause\": %s}",
        separator, jsonString(e.id).c_str(), jsonString(e.control).c_str(),
        ageSeconds(e, now), jsonOptional(e.data).c_str(),
        e.dataSize ? std::to_string(*e.dataSize).c_str() : "null",
        jsonOptional(e.sender).c_str(), recipients.c_str(), e.running ? "true" : "false",
        jsonString(stateOf(e)).c_str(), e.history.attempts,
        jsonOptional(e.history.lastCause).c_str());
    separator = ",\n";
  }
  printf("%s]\n", entries.empty() ? "" : "\n");
}

// Reads one directory entry into `entry`: false when it is to be left out
// (not a control file, not a regular file, or gone meanwhile).
bool loadEntry(const char *dir, const char *name, const std::vector<std::string> &agents,
               QueueEntry *entry) {
  bool control = strncmp(name, kControlPrefix, 2) == 0;
  entry->held = strncmp(name, kHeldPrefix, 2) == 0;
  entry->writing = strncmp(name, kWritingPrefix, 2) == 0;
  if (!control && !entry->held && !entry->writing) return false;
  entry->name = name;
  entry->id = name + 2;
  entry->control = std::string(dir) + "/" + name;
  struct stat st;
  if (lstat(entry->control.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  entry->mtime = st.st_mtim;
  if (!readControl(entry)) {
    if (errno == ENOENT) return false;  // delivered while we looked
    entry->readable = false;
  }
  // The files the daemon would refuse: not the queue owner's own, each a
  // regular file with one link.
  struct stat spool;
  std::string why;
  if (!entry->writing && lstat(dir, &spool) == 0) {
    if (spoolFileDistrust(st, spool.st_uid, &why) != nullptr) {
      entry->refusal = "control file " + why;
    } else if (entry->data && entry->refusal.empty() &&
               spoolPathDistrust(*entry->data, spool.st_uid, &why) != nullptr) {
      entry->refusal = "data file " + why;
    }
  }
  entry->refused = !entry->refusal.empty();
  if (entry->data && !entry->refused) {
    struct stat data;
    if (stat(entry->data->c_str(), &data) == 0) {
      entry->dataSize = data.st_size;
    } else {
      entry->dataErrno = errno;
    }
  }
  for (const std::string &path : agents) {
    if (control && namesControl(path, *entry, st)) entry->running = true;
  }
  return true;
}

// `berthctl queue` or `berthq`.
int usage(const char *program, const char *command, FILE *out, int status) {
  bool sub = strcmp(program, command) != 0;
  fprintf(out, "usage: %s%s%s [--json]\n", program, sub ? " " : "", sub ? command : "");
  return status;
}

}  // namespace

const char *stateOf(const QueueEntry &e) {
  if (e.writing) return "being written";
  if (!e.readable) return "unreadable";
  if (e.refused) return "refused";
  if (e.held) return "held";
  if (e.running) return "delivering";
  if (!e.data || e.dataErrno == ENOENT || e.dataErrno == ENOTDIR) {
    return "no data";
  }
  return "queued";
}

int loadQueue(const DeliveryLog &log, std::vector<QueueEntry> *entries) {
  const char *dir = pathControlSpool();
  DIR *spool = opendir(dir);
  if (spool == nullptr) return -1;
  std::vector<std::string> agents = runningAgentPaths();
  while (struct dirent *e = readdir(spool)) {
    QueueEntry entry;
    if (!loadEntry(dir, e->d_name, agents, &entry)) continue;
    entry.history = log.historyOf(entry.id, entry.sender.value_or(""), entry.recipients);
    entries->push_back(std::move(entry));
  }
  closedir(spool);
  std::sort(entries->begin(), entries->end(),
            [](const QueueEntry &a, const QueueEntry &b) {
              return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
                     std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
            });
  return 0;
}

int commandQueue(const char *program, int argc, char **argv) {
  bool json = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      return usage(program, argv[0], stdout, 0);
    } else {
      fprintf(stderr, "%s: unknown argument: %s\n", program, argv[i]);
      return usage(program, argv[0], stderr, 2);
    }
  }
  std::vector<QueueEntry> entries;
  if (loadQueue(DeliveryLog::read(), &entries) != 0) {
    fprintf(stderr, "%s: %s: %s\n", program, pathControlSpool(), strerror(errno));
    return 1;
  }
  time_t now = clockNow();
  if (json) {
    printJson(entries, now);
  } else {
    printText(entries, now);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
