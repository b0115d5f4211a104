// spool/limits.h — the limits of one message: its recipients, the texts of
// its envelope and the size of its text (runtime/settings.h).
//
// The mail transaction asks here before it takes a sender, a recipient or a
// piece of message text. The tally lives in the session (ConnData::tally)
// and begins afresh with every MAIL.
#ifndef BERTHD_SPOOL_LIMITS_H
#define BERTHD_SPOOL_LIMITS_H

#include <cstddef>

#include "session/session.h"
#include "spool/message.h"

// The refusal of MAIL or RCPT while the spool or the daemon has no room for
// what the transaction would hold.
inline constexpr char kNoStorage[] = "452 Insufficient system storage";

// MAIL: the reply that refuses `sender`, or null, and then the tally begins
// with it. Both this and RCPT are refused with kNoStorage while the
// sessions hold more than their memory budget (session/budget.h).
const char *limitsTakeSender(ConnData *session, const char *sender);
// RCPT: the reply that refuses `recipient`, or null, and then it is counted.
const char *limitsTakeRecipient(ConnData *session, const char *recipient);
// True when `bytes` more of message text may be written. Once the text has
// passed MAX_MESSAGE_SIZE, nothing more of the message is written.
bool limitsTakeData(ConnData *session, size_t bytes);
// True when the message in progress has passed MAX_MESSAGE_SIZE.
bool limitsOversize(const ConnData *session);
// At the end of such a message: answers 552, logs it and releases the
// message with its data file.
void limitsRefuseOversize(ConnData *session, Message *message);

#endif
