// session/lifetime.h — how long a session may live, and how much it may say
// without moving mail.
#ifndef BERTHD_SESSION_LIFETIME_H
#define BERTHD_SESSION_LIFETIME_H

#include <ctime>

#include "session/commands.h"
#include "session/session.h"

// Whether the command of `entry` (null: an unknown word) in `state` moves no
// mail: NOOP, RSET, HELP, EXPN, the unimplemented ones, an unknown word, or
// any command out of sequence.
bool sessionJunkCommand(const CommandEntry *entry, ServerState state);
// Counts one command that moves no mail. True when the session may have it
// answered; false once it has had MAX_JUNK_COMMANDS of them since its last
// message: it has then been answered 421 and its connection is ending.
bool sessionTakeJunkCommand(ConnData *session);
// A message's data has ended (taken or refused): the count starts again.
void sessionMessageEnded(ConnData *session);
// A complete command line has been handled at `now`.
void sessionCommandLine(ConnData *session, time_t now);
// Whether, at `now`, the session has said nothing for kIdleLimit seconds
// (from its last complete command line, or in the data phase its last
// byte), or has lived MAX_SESSION_TIME.
bool sessionSilentTooLong(const ConnData *session, time_t now);
bool sessionLivedTooLong(const ConnData *session, time_t now);

#endif
