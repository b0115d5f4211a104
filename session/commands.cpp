// session/commands.cpp — the SMTP command table, the dispatcher, and Init.
//
// Owns: commandTable (CommandEntry values keyed by the command word, looked up
// ignoring case) and commandDebugLevel. The dispatcher splits a command line
// in place, skips the rest of the command's keyword phrase, copies the
// remaining words into an argument list and calls the command's handler, or
// its out-of-state handler when the session's state does not allow it; a
// command that moves no mail is first counted (session/lifetime.h).
#include "session/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "runtime/settings.h"
#include "session/extensions.h"
#include "session/handlers.h"
#include "session/lifetime.h"
#include "session/mail.h"

Table *commandTable = nullptr;
int commandDebugLevel = 0;

namespace {

// The states in which a command is served, as a bit per state value.
constexpr unsigned bit(ServerState state) { return 1u << state; }
constexpr unsigned kSessionStates =
    bit(sss_init) | bit(sss_ready) | bit(sss_mail) | bit(sss_rcpt);

// A row names its handler, or the member of the mail transaction's table
// (session/mail.h) that holds it.
struct CommandRow {
  const char *name;
  int argCount;
  unsigned allowed;
  CommandHandler handler;
  CommandHandler SessionMail::*mailHandler;
  const char *help;
};

const CommandRow kCommands[] = {
    {"HELO", 1, kSessionStates, heloHandler, nullptr, "HELO HELP\n\tLINE 2"},
    {"MAIL", 2, bit(sss_ready), nullptr, &SessionMail::mail, "MAIL HELP\n\tLINE 2"},
    {"RCPT", 2, bit(sss_mail) | bit(sss_rcpt), nullptr, &SessionMail::rcpt,
     "RCPT HELP\n\tLINE 2"},
    {"DATA", 1, bit(sss_rcpt), nullptr, &SessionMail::data, "DATA HELP\n\tLINE 2"},
    {"SAML", 2, bit(sss_ready), nullptr, &SessionMail::mail, "SAML HELP\n\tLINE 2"},
    {"SOML", 2, bit(sss_ready), nullptr, &SessionMail::mail, "SOML HELP\n\tLINE 2"},
    {"SEND", 2, bit(sss_ready), unimplementedHandler, nullptr, "SEND HELP\n\tLINE 2"},
    {"TURN", 2, bit(sss_ready), unimplementedHandler, nullptr, "TURN HELP\n\tLINE 2"},
    {"RSET", 1, kSessionStates, rsetHandler, nullptr, "RSET HELP\n\tLINE 2"},
    {"EXPN", 1, kSessionStates, expnHandler, nullptr, "EXPN HELP\n\tLINE 2"},
    {"VRFY", 1, kSessionStates, unimplementedHandler, nullptr, "VRFY HELP\n\tLINE 2"},
    {"HELP", 1, kSessionStates, helpHandler, nullptr, "HELP HELP\n\tLINE 2"},
    {"NOOP", 1, kSessionStates, noopHandler, nullptr, "NOOP HELP\n\tLINE 2"},
    {"QUIT", 1, kSessionStates, quitHandler, nullptr, "QUIT HELP\n\tLINE 2"},
};

// The extended dialogue's commands, registered after the others only when
// the configuration turns it on.
const CommandRow kExtendedCommands[] = {
    {"EHLO", 1, kSessionStates, ehloHandler, nullptr, "EHLO HELP\n\tLINE 2"},
    {"STARTTLS", 1, bit(sss_init) | bit(sss_ready), starttlsHandler, nullptr,
     "STARTTLS HELP\n\tLINE 2"},
};

constexpr int kStateFlags = sizeof(CommandEntry{}.allowed);

// Appends each non-empty line of `text` to the help ring; a line that cannot
// be copied or linked is dropped.
void addHelpLines(Link *ring, const char *text) {
  for (const char *p = text; p && *p != '\0';) {
    const char *feed = strchr(p, '\n');
    size_t length = feed ? size_t(feed - p) : strlen(p);
    if (length > 0) {
      char *line = strndup(p, length);
      Link *link = line ? linkNew(line) : nullptr;
      if (link)
        linkAppend(ring, link);
      else
        free(line);
    }
    p += length;
    if (*p == '\n') ++p;
  }
}

}  // namespace

CommandEntry *commandAdd(const char *name, CommandHandler handler,
                         CommandHandler outOfStateHandler, int argCount,
                         const char *helpText) {
  if (name == nullptr || handler == nullptr) return nullptr;
  CommandEntry *entry = static_cast<CommandEntry *>(calloc(1, sizeof(CommandEntry)));
  if (entry == nullptr) return nullptr;
  entry->help = linkNew(nullptr);
  entry->name = entry->help ? strdup(name) : nullptr;
  if (entry->name == nullptr) {
    freeCommand(entry);
    return nullptr;
  }
  entry->handler = handler;
  entry->outOfStateHandler = outOfStateHandler;
  entry->argCount = argCount;
  addHelpLines(entry->help, helpText);

  if (commandTable == nullptr) commandTable = tableNew();
  if (commandTable == nullptr) {
    freeCommand(entry);
    return nullptr;
  }
  // A failed add has already released the entry through freeCommand.
  return tableAddEntryKept(commandTable, name, entry, freeCommand) ? entry : nullptr;
}

void commandAllow(CommandEntry *entry, ServerState state) {
  if (entry && state >= 0 && state < kStateFlags) entry->allowed[state] = 1;
}

namespace {

// Registers one row's command; one that cannot be registered is left out.
void registerRow(const CommandRow &row, const SessionMail *mail) {
  CommandHandler handler = row.handler;
  if (row.mailHandler != nullptr) handler = mail ? mail->*row.mailHandler : nullptr;
  // A command without its handler is left out, like one that cannot be added.
  CommandEntry *entry =
      commandAdd(row.name, handler, badSequenceHandler, row.argCount, row.help);
  if (entry == nullptr) return;
  for (int state = 0; state < kStateFlags; ++state)
    if (row.allowed & (1u << state)) commandAllow(entry, ServerState(state));
}

}  // namespace

// Registers the fourteen built-in commands, and with ESMTP the extended
// dialogue's; one that cannot be registered is left out and the rest are
// still added.
void commandTableInit(int level) {
  commandDebugLevel = level;
  const SessionMail *mail = sessionMail();
  for (const CommandRow &row : kCommands) registerRow(row, mail);
  if (ESMTP)
    for (const CommandRow &row : kExtendedCommands) registerRow(row, mail);
}

Link *commandHelp(const char *word) {
  if (word == nullptr) return nullptr;
  CommandEntry *entry =
      static_cast<CommandEntry *>(tableGetValueByNoCaseString(commandTable, word));
  return entry ? entry->help : nullptr;
}

ServerState commandDispatch(char *line, ServerState state, ConnData *session) {
  const bool trace = commandDebugLevel > 0;
  char *rest = nullptr;
  char *word = strtok_r(line, "\t \r\n:", &rest);
  if (word == nullptr) {
    if (trace) fprintf(stderr, "\tNo Name\n");
    return state;
  }
  CommandEntry *entry =
      static_cast<CommandEntry *>(tableGetValueByNoCaseString(commandTable, word));
  if (entry == nullptr) {
    if (trace) fprintf(stderr, "\tNo command for %s\n", word);
    if (sessionTakeJunkCommand(session))
      berthdConnSend(session, "500 Syntax error, command unrecognized");
    return state;
  }
  // One command too many that moves no mail ends the session instead.
  if (sessionJunkCommand(entry, state) && !sessionTakeJunkCommand(session)) return state;
  List *args = listNew();
  if (args == nullptr) {
    if (trace) fprintf(stderr, "\tNo Memory\n");
    berthdConnSend(session,
                   "452 Requested action not taken: insufficient system storage");
    return state;
  }
  if (trace) fprintf(stderr, "\tcommand = %s", word);

  // The rest of the keyword phrase (FROM in MAIL FROM:) is skipped.
  for (int skip = 1; skip < entry->argCount; ++skip) {
    char *keyword = strtok_r(nullptr, " \t\r\n:", &rest);
    if (keyword == nullptr) break;
    if (trace) fprintf(stderr, " %s", keyword);
  }
  // From here on a colon belongs to the word.
  for (char *arg; (arg = strtok_r(nullptr, " \t\r\n", &rest)) != nullptr;) {
    if (trace) fprintf(stderr, " %s", arg);
    if (char *copy = strdup(arg)) listAdd(args, copy);
  }
  if (trace) fprintf(stderr, "\n");

  ServerState next = state;
  if (state >= 0 && state < kStateFlags && entry->allowed[state])
    next = entry->handler(word, state, session, args);
  else if (entry->outOfStateHandler)
    next = entry->outOfStateHandler(word, state, session, args);
  listFree(args);
  return next;
}

// Frees the name, every help line with its link, the ring head and the entry.
void freeCommand(void *record) {
  CommandEntry *entry = static_cast<CommandEntry *>(record);
  if (entry == nullptr) return;
  free(entry->name);
  linkFreeTextRing(entry->help);
  free(entry);
}

void *Init(int level) {
  connDebugLevel = level;
  if (connDebugLevel > 2) fprintf(stderr, "Init(%d) Entered.\n", level);
  commandTableInit(level);
  // The listener's result is not examined: a failure to listen goes unnoticed.
  void *listener =
      connNewListener("smtp", 10, incomingCall, readConnData, freeConnData, nullptr);
  if (connDebugLevel > 2)
    fprintf(stderr, "Init()  = 0x%x Exited.\n", traceWord(listener));
  return listener;
}
