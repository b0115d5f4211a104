// session/commands.h — the command table and the dispatcher.
#ifndef BERTHD_SESSION_COMMANDS_H
#define BERTHD_SESSION_COMMANDS_H

#include "mail/link.h"
#include "mail/list.h"
#include "mail/table.h"
#include "session/session.h"

// A handler gets the command word as typed, the current state, the session
// and the argument words (owned copies); it returns the new state. Words it
// takes out of the list with listGetNext are its own; the rest are freed by
// the dispatcher.
using CommandHandler = ServerState (*)(char *word, ServerState state, ConnData *session,
                                       List *args);

struct CommandEntry {
  Link *help;                // ring of help lines, one owned text per member
  char *name;                // owned copy of the registered word
  unsigned char allowed[8];  // one flag per state 0..7
  int argCount;              // words in the keyword phrase, command included
  CommandHandler outOfStateHandler;
  CommandHandler handler;
};

extern Table *commandTable;
extern int commandDebugLevel;

void commandTableInit(int level);
CommandEntry *commandAdd(const char *name, CommandHandler handler,
                         CommandHandler outOfStateHandler, int argCount,
                         const char *helpText);
void commandAllow(CommandEntry *entry, ServerState state);
Link *commandHelp(const char *word);
ServerState commandDispatch(char *line, ServerState state, ConnData *session);
void freeCommand(void *entry);

#endif
