// session/framing.cpp — cuts a connection's received bytes into lines.
//
// Owns: ConnData::partial, ConnData::lines and ConnData::lastLine. A chunk is
// read up to its first NUL and scanned for line feeds; a CR just before a line
// feed is dropped; text after the last line feed waits in `partial` for the
// next chunk. All lines of a chunk are queued before any of them is handled,
// and each one sees the state that the line before it left: command lines go
// to the dispatcher, lines of the data phase to handleDataLine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session/commands.h"
#include "session/internal.h"
#include "session/session.h"
#include "spool/transaction.h"

namespace {

// Grows `pending` by `tail`; with dropCr, a CR that ends `pending` goes first.
// On failure `pending` is released and null returned.
char *appendPending(char *pending, const char *tail, bool dropCr) {
  size_t have = strlen(pending);
  size_t more = strlen(tail);
  char *grown = static_cast<char *>(realloc(pending, have + more + 1));
  if (grown == nullptr) {
    free(pending);
    return nullptr;
  }
  if (dropCr && have > 0 && grown[have - 1] == '\r') --have;
  memcpy(grown + have, tail, more + 1);
  return grown;
}

// Turns the piece before a line feed into a complete line, joining it to the
// pending text of earlier chunks. Returns null when the line is lost.
char *completeLine(ConnData *session, const char *piece) {
  if (session->partial == nullptr) return strdup(piece);
  char *line = appendPending(session->partial, piece, true);
  session->partial = nullptr;
  return line ? line : strdup(piece);  // pending text lost: the piece alone
}

// Queues every complete line of the chunk and keeps what follows the last
// line feed in `partial`.
void cutLines(ConnData *session, char *chunk) {
  char *start = chunk;
  for (char *feed; (feed = strchr(start, '\n')) != nullptr; start = feed + 1) {
    char *end = feed;
    if (end > chunk && end[-1] == '\r') --end;
    *end = '\0';
    *feed = '\0';
    char *line = completeLine(session, start);
    if (line == nullptr) continue;  // a line that cannot be copied is dropped
    if (connDebugLevel > 5) fprintf(stderr, "\tAdd line \"%s\".\n", line);
    listAdd(session->lines, line);
  }
  if (*start == '\0') return;
  session->partial = session->partial ? appendPending(session->partial, start, false)
                                      : strdup(start);
}

}  // namespace

void readConnData(ConnHandle conn, void *record, char *chunk, int length) {
  ConnData *session = static_cast<ConnData *>(record);
  if (connDebugLevel > 2)
    fprintf(stderr, "read(0x%x, 0x%x, %s, %d) Entered.\n", traceWord(conn),
            traceWord(session), chunk, length);
  clearConnTimeout(session);
  cutLines(session, chunk);

  void *item = nullptr;
  while (listGetNext(session->lines, &item) == 0) {
    char *line = static_cast<char *>(item);
    if (session->state == sss_data || session->state == sss_dataError)
      handleDataLine(session, line);
    else
      session->state = commandDispatch(line, session->state, session);
    free(session->lastLine);
    session->lastLine = line;
  }
  if (connDebugLevel > 2) fprintf(stderr, "read() Exited.\n");
}
