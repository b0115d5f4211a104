// tools/berthctl/history.h — what the activity log tells about the delivery
// of queued messages: how often an agent tried, and the last cause it gave.
//
// The one place that reads the log's lines back. A line is
//   <pid> <ctime text>: <text>
// with the control bytes of the text written as \xNN; two kinds of text
// name a message by its control file:
//   vudeZararad -C <control path>            a start of the agent (the line
//                                            the daemon writes, under the
//                                            agent's pid; debug bit)
//   <outcome> C.xxx from <sender> to <recipient>: <detail>
//                                            one recipient's outcome, written
//                                            by the agent; outcome is
//                                            delivered, deferred,
//                                            undeliverable or expired
// An attempt is one agent's run: consecutive lines of the same pid count
// once (only one agent works on a message at a time). The log keeps the
// current weekday and the days before it, so older attempts are not counted.
#ifndef BERTHD_TOOLS_BERTHCTL_HISTORY_H
#define BERTHD_TOOLS_BERTHCTL_HISTORY_H

#include <map>
#include <optional>
#include <string>
#include <vector>

struct DeliveryHistory {
  int attempts = 0;
  std::optional<std::string> lastCause;  // the detail of the last deferral
};

class DeliveryLog {
 public:
  // Reads every weekday file of the log directory, oldest first.
  static DeliveryLog read();

  // The history of the message with unique part `id` (its control file
  // "C.<id>", whatever its name now), sent by `sender` to `recipients` as
  // its control file gives them.
  DeliveryHistory historyOf(const std::string &id, const std::string &sender,
                            const std::vector<std::string> &recipients) const;

  // The same, for log text given directly (one line per record).
  static DeliveryLog parse(const std::string &text);

 private:
  struct Entry {
    long pid;
    bool start;           // an agent's start, else an outcome
    std::string outcome;  // the outcome word
    std::string rest;     // after "<outcome> C.xxx from "
  };
  void add(const std::string &line);

  std::map<std::string, std::vector<Entry>> byName_;  // key: "C.xxx"
};

#endif
