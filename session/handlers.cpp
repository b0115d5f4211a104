// session/handlers.cpp — the SMTP commands that carry no mail: HELO, RSET,
// NOOP, QUIT, HELP and EXPN, the answer for the registered but unimplemented
// commands, and the answer for a command used out of sequence.
//
// Owns nothing between calls. A handler takes at most its first argument word
// out of the list (and frees it); the dispatcher frees the rest. Replies that
// carry the client's words are cut to their 512-byte buffers; a line built
// from a help or alias text carries at most 512 characters of it.
#include "session/handlers.h"

#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "platform/maillib/maillib.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "session/mail.h"

namespace {

constexpr size_t kReplySize = 512;
constexpr size_t kRingLineSize = 4 + 512 + 1;  // prefix, text, NUL

// The first argument word, now owned by the caller, or null.
char *takeFirstArg(List *args) {
  void *word = nullptr;
  return listGetNext(args, &word) == 0 ? static_cast<char *>(word) : nullptr;
}

// Sends one reply per member of a ring of texts: "<code>-" before every
// member that has a successor, "<code> " before the last one.
void sendRingLine(ConnData *session, const char *code, Link *member) {
  const bool more = linkOwner(linkNext(member)) != nullptr;
  char line[kRingLineSize];
  formatBounded(line, sizeof line, "%s%c%.512s", code, more ? '-' : ' ',
                static_cast<const char *>(linkOwner(member)));
  berthdConnSend(session, line);
}

// The alias name in an EXPN word: the first run of characters that are not
// angle brackets, cut out in place. Empty when the word holds only brackets.
char *aliasName(char *word) {
  char *name = word + strspn(word, "<>");
  name[strcspn(name, "<>")] = '\0';
  return name;
}

}  // namespace

// Takes the client's name, stores the HELO text made of it and releases the
// transaction in progress, without a word to the client: what HELO and EHLO
// share. The text is left in `helo`.
void sessionGreeted(ConnData *session, List *args, char *helo, size_t size) {
  char *arg = takeFirstArg(args);
  const char *word = arg ? arg : "\"\"";
  const char *machine = connDataPeer(session)->machine;
  if (compareNoCase(word, machine) == 0)
    formatBounded(helo, size, "%s", word);
  else
    formatBounded(helo, size, "%s (%s)", word, machine);
  connDataHeloSet(session, helo);
  sessionReleaseMessage(session);
  free(arg);
}

ServerState heloHandler(char *, ServerState, ConnData *session, List *args) {
  char helo[kReplySize];
  sessionGreeted(session, args, helo, sizeof helo);
  session->extended = false;
  char reply[kReplySize];
  formatBounded(reply, sizeof reply, "250 %s Hello %s, pleased to meet you", nodeName,
                helo);
  berthdConnSend(session, reply);
  return sss_ready;
}

ServerState rsetHandler(char *, ServerState state, ConnData *session, List *) {
  sessionReleaseMessage(session);
  berthdConnSend(session, "250 Reset state");
  return state == sss_init ? sss_init : sss_ready;
}

ServerState noopHandler(char *, ServerState state, ConnData *session, List *) {
  berthdConnSend(session, "250 OK");
  return state;
}

// Replies, then asks the service to end the connection. A Message in progress
// is released later, with the session.
ServerState quitHandler(char *, ServerState, ConnData *session, List *) {
  char reply[kReplySize];
  formatBounded(reply, sizeof reply, "221 %s closing connection", nodeName);
  berthdConnSend(session, reply);
  (void)berthdConnTerminate(session);  // its result is not used
  return sss_quit;
}

ServerState helpHandler(char *, ServerState state, ConnData *session, List *args) {
  char *arg = takeFirstArg(args);
  const char *topic = arg ? arg : "HELP";
  Link *help = commandHelp(topic);
  if (help == nullptr) {
    char reply[kReplySize];
    formatBounded(reply, sizeof reply, "504 No help for %s.", topic);
    berthdConnSend(session, reply);
  } else {
    for (Link *line = linkNext(help); linkOwner(line) != nullptr; line = linkNext(line))
      sendRingLine(session, "214", line);
  }
  free(arg);
  return state;
}

// Answers with the members of the alias, and gives the ring that the mail
// library made back: every text with free(), every link with linkFree().
// Every EXPN is answered: a name that does not expand (no alias, or one
// without members) as an unknown user, with the word as the client wrote it.
ServerState expnHandler(char *word, ServerState state, ConnData *session, List *args) {
  if (!EXPN) return unimplementedHandler(word, state, session, args);
  char *arg = takeFirstArg(args);
  if (arg == nullptr) {
    berthdConnSend(session, "501 No name specified.");
    return state;
  }
  char reply[kReplySize];
  formatBounded(reply, sizeof reply, "550 %s...User unknown.", arg);
  const char *name = aliasName(arg);
  Link *ring = *name != '\0' ? maildir_alias(name, 1) : nullptr;
  free(arg);
  if (ring == nullptr || linkOwner(linkNext(ring)) == nullptr)
    berthdConnSend(session, reply);
  if (ring == nullptr) return state;

  for (Link *member = linkNext(ring); linkOwner(member) != nullptr;
       member = linkNext(member))
    sendRingLine(session, "250", member);
  linkFreeTextRing(ring);
  return state;
}

// Echoes the command word as the client typed it.
ServerState unimplementedHandler(char *word, ServerState state, ConnData *session,
                                 List *) {
  char reply[kReplySize];
  formatBounded(reply, sizeof reply, "502 %s is unimplemented", word);
  berthdConnSend(session, reply);
  return state;
}

ServerState badSequenceHandler(char *, ServerState state, ConnData *session, List *) {
  berthdConnSend(session, "503 Bad sequence of commands.");
  return state;
}
