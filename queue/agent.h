// queue/agent.h — how a delivery agent is started on a control file, and the
// text that records the start.
//
// The daemon and berthctl flush start the agent as
//   vudeZararad -C <control path>
// and log that command line under the agent's pid. berthctl reads those
// lines back to count the attempts on a message, and looks for the same
// command line among the running processes: keeping the words in one place
// keeps the readers in step with the writers.
#ifndef BERTHD_QUEUE_AGENT_H
#define BERTHD_QUEUE_AGENT_H

#include <string>

inline constexpr char kAgentName[] = "vudeZararad";
inline constexpr char kAgentControlFlag[] = "-C";

// The agent's exit code when it deferred a mailbox for lack of space (ENOSPC,
// EDQUOT): a temporary failure like any other non-zero code, which tells the
// daemon to try the message again as soon as deliveries succeed again.
inline constexpr int kAgentExitNoSpace = 73;

// The logged text of a start on `control`.
inline std::string agentStartText(const std::string &control) {
  return std::string(kAgentName) + " " + kAgentControlFlag + " " + control;
}

#endif
