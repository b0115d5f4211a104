// session/budget.h — one memory budget for all sessions together: the bytes
// they hold in envelopes, unfinished lines and replies the client has not
// read, against MAX_SESSION_MEMORY (at most a quarter of the host's memory).
#ifndef BERTHD_SESSION_BUDGET_H
#define BERTHD_SESSION_BUDGET_H

#include <cstddef>

#include "session/session.h"

// The limit in bytes, 0 for none.
size_t budgetLimit();
// The bytes all sessions hold, as last counted.
size_t budgetHeld();
// Counts again what the session holds, and changes the total by the
// difference. A session that is ending (its closing reply sent) holds
// nothing more for the budget: it takes nothing new, and its memory goes
// with its connection.
void budgetUpdate(ConnData *session);
// The session ends: what it held leaves the total.
void budgetRelease(ConnData *session);
// Whether the sessions hold more than the limit.
bool budgetOver();
// Over the limit: the sessions holding the most, `spared` aside (null: none),
// are answered 421 and their connections ended, until the sessions hold
// less than seven eighths of it. True when the total is within the limit
// afterwards.
bool budgetShed(ConnData *spared);

#endif
