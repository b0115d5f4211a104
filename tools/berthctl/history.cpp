// tools/berthctl/history.cpp — delivery attempts and causes read back from
// the activity log (see history.h).
#include "tools/berthctl/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "containers/text.h"
#include "log/log.h"
#include "platform/paths/paths.h"
#include "queue/agent.h"
#include "queue/names.h"

namespace {

constexpr int kWeekdays = 7;
const char *const kOutcomes[] = {"delivered", "deferred", "undeliverable", "expired"};
// Built by the function that also makes the start line flush logs, so the reader follows any
// change of that wording.
const std::string kAgentStart = agentStartText("");

bool startsWith(const std::string &text, const std::string &head) {
  return text.compare(0, head.size(), head) == 0;
}

// A text as the log writes it.
std::string asLogged(const std::string &text) {
  std::string out;
  // Uses the log's own test for which bytes to escape. historyOf compares senders and recipients
  // with logged text, so a different spelling here would make its matches fail.
  for (unsigned char c : text) {
    if (logEscapes(c)) {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool looksLikeTime(const std::string &t) {
  // Tests only the length and the separators of the ctime form, not the digits or names between
  // them.
  return t.size() >= 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[13] == ':' &&
         t[16] == ':' && t[19] == ' ';
}

std::string baseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads one line (without its line feed) of any length; false at the end.
bool readLine(FILE *fp, std::string *line) {
  line->clear();
  char chunk[4096];
  // A line longer than the chunk arrives in several pieces, and only the piece ending in a line
  // feed completes it. A last line without one is still returned by the final test.
  while (fgets(chunk, sizeof chunk, fp) != nullptr) {
    size_t n = strlen(chunk);
    if (n > 0 && chunk[n - 1] == '\n') {
      line->append(chunk, n - 1);
      return true;
    }
    line->append(chunk, n);
  }
  return !line->empty();
}

}  // namespace

void DeliveryLog::add(const std::string &line) {
  size_t space = line.find(' ');
  if (space == 0 || space == std::string::npos) return;
  char *end = nullptr;
  long pid = strtol(line.c_str(), &end, 10);
  // The number must reach exactly to the first blank, so a line starting with "12x " is dropped.
  if (end != line.c_str() + space) return;
  // The time text ("Mon Dec 21 03:20:19 2026") holds colons but no colon
  // and blank.
  size_t textAt = line.find(": ", space + 1);
  if (textAt == std::string::npos ||
      !looksLikeTime(line.substr(space + 1, textAt - space - 1)))
    return;
  std::string text = line.substr(textAt + 2);
  if (startsWith(text, kAgentStart)) {
    // Only the file name is kept, so the directory's spelling in the logged path does not matter.
    std::string name = baseName(text.substr(kAgentStart.size()));
    if (spoolNameIs(name, kControlPrefix)) byName_[name].push_back({pid, true, "", ""});
    return;
  }
  for (const char *outcome : kOutcomes) {
    std::string head = std::string(outcome) + " ";
    if (!startsWith(text, head)) continue;
    // For "deferred C.xxx from a to b: busy" the head is 9 long and nameEnd is 14, which gives the
    // name "C.xxx". Skipping the 6 characters of " from " leaves "a to b: busy" as the rest.
    size_t nameEnd = text.find(" from ", head.size());
    if (nameEnd == std::string::npos) return;
    std::string name = text.substr(head.size(), nameEnd - head.size());
    if (!spoolNameIs(name, kControlPrefix)) return;
    byName_[name].push_back({pid, false, outcome, text.substr(nameEnd + 6)});
    return;
  }
}

DeliveryLog DeliveryLog::parse(const std::string &text) {
  DeliveryLog log;
  size_t at = 0;
  while (at < text.size()) {
    size_t feed = text.find('\n', at);
    // A last line without a line feed ends at the text's end; at then passes the size and the loop
    // stops.
    if (feed == std::string::npos) feed = text.size();
    log.add(text.substr(at, feed - at));
    at = feed + 1;
  }
  return log;
}

DeliveryLog DeliveryLog::read() {
  struct Day {
    std::string path;
    struct timespec mtime;
  };
  std::vector<Day> days;
  for (int weekday = 0; weekday < kWeekdays; weekday++) {
    std::string path = std::string(pathLogDir()) + logWeekdayFile(weekday);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      days.push_back({path, st.st_mtim});
  }
  // Weekday numbers wrap around within the week, so the modification time gives the order.
  // historyOf depends on entries being added oldest first, both for the last cause and for
  // counting runs of one pid.
  std::sort(days.begin(), days.end(), [](const Day &a, const Day &b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec);
  });
  DeliveryLog log;
  for (const Day &day : days) {
    FILE *fp = fopen(day.path.c_str(), "re");
    if (fp == nullptr) continue;  // unreadable: its attempts are not counted
    std::string line;
    while (readLine(fp, &line)) log.add(line);
    fclose(fp);  // read-only stream: nothing to lose on close
  }
  return log;
}

DeliveryHistory DeliveryLog::historyOf(const std::string &id, const std::string &sender,
                                       const std::vector<std::string> &recipients) const {
  DeliveryHistory history;
  auto found = byName_.find(kControlPrefix + id);
  if (found == byName_.end()) return history;
  std::string fromSender = asLogged(sender) + " to ";
  std::vector<std::string> recipientHeads;  // "<recipient>: " as logged
  for (const std::string &recipient : recipients)
    recipientHeads.push_back(asLogged(recipient) + ": ");
  long lastPid = 0;
  for (const Entry &entry : found->second) {
    // An outcome of another sender is of another message that had this name.
    if (!entry.start && !startsWith(entry.rest, fromSender)) continue;
    // Entries with pids 41, 41 and 57 make two attempts: the start and the outcomes of one agent
    // share its pid.
    if (entry.pid != lastPid) history.attempts++;
    lastPid = entry.pid;
    // A start has an empty outcome and is left here. What goes on has passed the sender test
    // above, so the substr below begins within the text.
    if (entry.outcome != "deferred") continue;
    std::string toRecipient = entry.rest.substr(fromSender.size());
    // The first ": " is only the fallback, for a recipient the control file does not list.
    size_t causeAt = toRecipient.find(": ");
    // A recipient may itself contain ": ". For "a: b: no route" the fallback cuts at 1, but the
    // listed recipient "a: b" has a head of 6 characters, which moves the cut to 4 and leaves "no
    // route".
    for (const std::string &head : recipientHeads)
      if (startsWith(toRecipient, head)) causeAt = head.size() - 2;
    // Each later deferral overwrites the cause, so the newest stays; one without ": " leaves the
    // earlier cause in place.
    if (causeAt != std::string::npos) history.lastCause = toRecipient.substr(causeAt + 2);
  }
  return history;
}
