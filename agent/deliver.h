// agent/deliver.h — one run of the delivery agent over one control file.
//
// Owns the outcome of each recipient: delivered to its mailbox, recorded as
// undeliverable, or left for a retry. When any is left, the control file is
// rewritten to name only those, so that a retry never delivers twice.
#ifndef BERTHD_AGENT_DELIVER_H
#define BERTHD_AGENT_DELIVER_H

#include <ctime>
#include <string>

// Delivers the message named by the control file at controlPath and returns
// the agent's exit code: 0 when every recipient is delivered or recorded as
// undeliverable, EX_TEMPFAIL (75) when anything is left for a retry.
int agentDeliver(const char *controlPath);

// Appends the line "<date>\t<control path>\t<address>\n" to the file of
// undeliverable recipients at path and syncs it: 0, or 1 after writing the
// cause on standard error.
int recordUndeliverable(const char *path, time_t when, const char *controlPath,
                        const std::string &address);

#endif
