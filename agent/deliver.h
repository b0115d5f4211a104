// agent/deliver.h — one run of the delivery agent over one control file.
//
// Owns the outcome of each recipient: delivered to the mailboxes it
// resolves to, recorded as undeliverable or expired, or left for a retry.
// When any is left, the control file is rewritten to name only those, so
// that a retry never delivers twice.
#ifndef BERTHD_AGENT_DELIVER_H
#define BERTHD_AGENT_DELIVER_H

#include "agent/resolve.h"

// Delivers the message named by the control file at controlPath, resolving
// recipients as `mode` says (kAccounts where the agent runs as root), and
// returns the agent's exit code: 0 when every recipient is delivered,
// recorded as undeliverable or expired, EX_TEMPFAIL (75) when anything is
// left for a retry, kAgentExitNoSpace (73, queue/agent.h) when a mailbox
// was among them for lack of space.
int agentDeliver(const char *controlPath, ResolveMode mode);

#endif
