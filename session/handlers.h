// session/handlers.h — the commands that carry no mail, and the common
// answers for unimplemented and out-of-sequence commands.
#ifndef BERTHD_SESSION_HANDLERS_H
#define BERTHD_SESSION_HANDLERS_H

#include "session/commands.h"

#include <cstddef>

// What HELO and EHLO share: takes the client's name out of `args`, stores
// the HELO text ("name", or "name (address)" when the name is not the
// peer's address) in the session and in `helo` (`size` bytes), and releases
// the transaction in progress without a word to the client.
void sessionGreeted(ConnData *session, List *args, char *helo, size_t size);

// These command handlers answer the client through the session's reply path and return the state
// it takes next; HELO and RSET also release any message in progress.
ServerState heloHandler(char *word, ServerState state, ConnData *session, List *args);
// Returns sss_init if called there, so RSET cannot stand in for HELO; from other states it gives
// sss_ready.
ServerState rsetHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState noopHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState quitHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState helpHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState expnHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState unimplementedHandler(char *word, ServerState state, ConnData *session,
                                 List *args);
// Leaves state and message untouched, so a transaction survives a misplaced command.
ServerState badSequenceHandler(char *word, ServerState state, ConnData *session,
                               List *args);

#endif
