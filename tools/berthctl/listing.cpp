// tools/berthq/berthq.cpp — berthq, the operator's view of the mail queue.
//
// Lists the control files of the control spool directory, oldest first (by
// modification time): age, the size of the data file named by the DATA line,
// sender, recipients, and whether a delivery agent runs for it now, as text
// or (--json) as a JSON array. "T." files, control files still being written
// by the daemon or rewritten by the agent, are listed as "being written".
//
// Reads only: the queue is never changed. A delivery agent counts as running
// for a control file when a process's argument vector is exactly
// "vudeZararad", "-C" and that control file's path, as the daemon starts it.
#include "containers/text.h"
#include "platform/clock/clock.h"
#include "platform/paths/paths.h"
#include "queue/control.h"
#include "queue/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

const char kAgentName[] = "vudeZararad";

// One listed entry of the control spool directory.
struct QueueEntry {
  std::string name;                    // "C.…" or "T.…"
  std::string control;                 // the full path, as the daemon names it
  struct timespec mtime = {};
  bool writing = false;                // a "T." file
  bool readable = true;                // the control file could be read
  std::optional<std::string> data;     // the last DATA line's path
  std::optional<off_t> dataSize;       // none: missing or not statable
  int dataErrno = 0;                   // why the data file could not be had
  std::optional<std::string> sender;   // the last SENDER line's address
  std::vector<std::string> recipients; // every RCPT line's address, in order
  bool refused = false;                // its DATA line names no spool data file
  bool running = false;
};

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
    entry->refused = !spoolDataPathValid(control.dataPath);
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
    if (argv.size() != 3 || argv[0] != kAgentName || argv[1] != "-C") continue;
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

// The entry's state, in the order the checks are made.
const char *stateOf(const QueueEntry &e) {
  if (e.writing) return "being written";
  if (!e.readable) return "unreadable";
  if (e.refused) return "refused";
  if (e.running) return "delivering";
  if (!e.data || e.dataErrno == ENOENT || e.dataErrno == ENOTDIR) {
    return "no data";
  }
  return "queued";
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

// A text from the queue, safe for a terminal: bytes outside printable ASCII
// are shown as \xNN, so an address from the network cannot steer it.
std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string &s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  unsigned code = c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return n;
}

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not UTF-8 become U+FFFD, so the output is always valid JSON.
std::string jsonString(const std::string &s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
      continue;
    } else {
      out += "\\ufffd";
    }
    i++;
  }
  return out + "\"";
}

std::string jsonOptional(const std::optional<std::string> &s) {
  return s ? jsonString(*s) : "null";
}

std::string dataText(const QueueEntry &e) {
  if (!e.data) return "no DATA line";
  if (e.refused) return "data path outside the data spool";
  if (e.dataSize) return std::to_string(*e.dataSize) + " bytes";
  if (e.dataErrno == ENOENT || e.dataErrno == ENOTDIR) return "data missing";
  return std::string("data unreadable (") + strerror(e.dataErrno) + ")";
}

void printText(const std::vector<QueueEntry> &entries, time_t now) {
  if (entries.empty()) {
    printf("queue empty\n");
    return;
  }
  for (const QueueEntry &e : entries) {
    printf("%s  %s  %s  %s\n", printable(e.control).c_str(),
           ageText(ageSeconds(e, now)).c_str(), dataText(e).c_str(),
           stateOf(e));
    if (e.sender) printf("  from %s\n", printable(*e.sender).c_str());
    for (const std::string &r : e.recipients) {
      printf("  to   %s\n", printable(r).c_str());
    }
  }
}

void printJson(const std::vector<QueueEntry> &entries, time_t now) {
  printf("[");
  const char *separator = "\n";
  for (const QueueEntry &e : entries) {
    std::string recipients;
    for (const std::string &r : e.recipients) {
      recipients += (recipients.empty() ? "" : ", ") + jsonString(r);
    }
    printf("%s{\"control\": %s, \"age_seconds\": %lld, \"data\": %s, "
           "\"data_size\": %s, \"sender\": %s, \"recipients\": [%s], "
           "\"running\": %s, \"state\": %s}",
           separator, jsonString(e.control).c_str(), ageSeconds(e, now),
           jsonOptional(e.data).c_str(),
           e.dataSize ? std::to_string(*e.dataSize).c_str() : "null",
           jsonOptional(e.sender).c_str(), recipients.c_str(),
           e.running ? "true" : "false", jsonString(stateOf(e)).c_str());
    separator = ",\n";
  }
  printf("%s]\n", entries.empty() ? "" : "\n");
}

// Reads one directory entry into `entry`: false when it is to be left out
// (not a control file, not a regular file, or gone meanwhile).
bool loadEntry(const char *dir, const char *name,
               const std::vector<std::string> &agents, QueueEntry *entry) {
  bool control = strncmp(name, "C.", 2) == 0;
  if (!control && strncmp(name, "T.", 2) != 0) return false;
  entry->name = name;
  entry->control = std::string(dir) + "/" + name;
  entry->writing = !control;
  struct stat st;
  if (lstat(entry->control.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  entry->mtime = st.st_mtim;
  if (!readControl(entry)) {
    if (errno == ENOENT) return false;  // delivered while we looked
    entry->readable = false;
  }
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

int usage(FILE *out, int status) {
  fprintf(out, "usage: berthq [--json]\n");
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      return usage(stdout, 0);
    } else {
      fprintf(stderr, "berthq: unknown argument: %s\n", argv[i]);
      return usage(stderr, 2);
    }
  }
  const char *dir = pathControlSpool();
  DIR *spool = opendir(dir);
  if (spool == nullptr) {
    fprintf(stderr, "berthq: %s: %s\n", dir, strerror(errno));
    return 1;
  }
  std::vector<std::string> agents = runningAgentPaths();
  std::vector<QueueEntry> entries;
  while (struct dirent *e = readdir(spool)) {
    QueueEntry entry;
    if (loadEntry(dir, e->d_name, agents, &entry)) entries.push_back(entry);
  }
  closedir(spool);
  std::sort(entries.begin(), entries.end(),
            [](const QueueEntry &a, const QueueEntry &b) {
              if (a.mtime.tv_sec != b.mtime.tv_sec) {
                return a.mtime.tv_sec < b.mtime.tv_sec;
              }
              if (a.mtime.tv_nsec != b.mtime.tv_nsec) {
                return a.mtime.tv_nsec < b.mtime.tv_nsec;
              }
              return a.name < b.name;
            });
  time_t now = clockNow();
  if (json) {
    printJson(entries, now);
  } else {
    printText(entries, now);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
