// agent/report.h — what the agent tells: recipients' outcomes in the
// activity log, the record of undeliverable recipients, and its errors.
//
// Owns the texts of the agent's log lines. An outcome line reads
//   <outcome> C.xxxxxx from <sender> to <recipient>: <detail>
// with the outcome "delivered" (the detail is the mailbox), "deferred" (the
// cause), "undeliverable" (why) or "expired"; it is logged under the
// "outgoing" bit, a deferral under the "errors" bit too. Errors that are no
// recipient's outcome go to standard error and to the log under "errors".
#ifndef BERTHD_AGENT_REPORT_H
#define BERTHD_AGENT_REPORT_H

#include <ctime>
#include <string>

enum class Outcome { kDelivered, kDeferred, kUndeliverable, kExpired };

// The message an outcome line names: its control file's name and sender.
struct ReportMessage {
  std::string control;  // the control file's last path component
  std::string sender;   // as the control file gives it
};

// Logs one recipient's outcome.
void reportOutcome(const ReportMessage &message, Outcome outcome,
                   const std::string &recipient, const std::string &detail);

// Writes text and a line feed on standard error and logs it as an error.
void reportError(const std::string &text);

enum class Record {
  kWritten,  // the line is in the record, synced
  kRefused,  // the record's name is not a plain file of the agent's user
  kFailed,   // it could not be written; worth trying again
};

// Appends "<date>\t<control path>\t<address>\t<why>\n" to the record of
// undeliverable recipients at path and syncs it. The file is opened without
// following a symbolic link and written only when it is a regular file
// owned by the agent's own user with one link. Any failure is reported with reportError.
Record recordUndeliverable(const char *path, time_t when, const char *controlPath,
                           const std::string &address, const std::string &why);

#endif
