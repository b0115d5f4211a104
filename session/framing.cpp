// session/framing.cpp — cuts a connection's received bytes into lines.
//
// Owns: ConnData::partial, ConnData::lines, ConnData::lastLine and
// ConnData::commitWaiting. A chunk is read up to its first NUL and scanned
// for line feeds; a CR just before a line feed is dropped; text after the
// last line feed waits in `partial` for the next chunk. All lines of a chunk
// are queued before any of them is handled, and each one sees the state that
// the line before it left: command lines go to the dispatcher, lines of the
// data phase to the mail transaction (session/mail.h). While the end of a
// message is being put on disk (connDataWait) processing stops and the
// connection is held, so that no later line is answered before it;
// connDataResume goes on with the lines that waited.
//
// Lines are framed whole up to kMaxLine bytes of text. A line that grows
// beyond that while it waits is no longer held: in the data phase its text
// goes to the message as it arrives (the transaction's dataPiece), with the
// same bytes that the whole line would have given; in sss_dataError it is
// dropped; in the command phase it is thrown away and answered "500 Line
// too long." when its line feed arrives, without being dispatched. Its
// lastLine is its first kLongLineShown bytes. Which of these applies depends on the state the line
// is handled in, so the step is taken only when no earlier line waits to be
// processed; until then (a chunk larger than kMaxLine, or lines held back by
// the processing loop) the line is framed exactly. With the connection
// service's chunks of at most 64 KiB, `partial` never holds more than
// kMaxLine bytes and a CR after a read callback.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "session/commands.h"
#include "session/mail.h"
#include "session/session.h"

namespace {

// What an over-long line leaves as lastLine: its beginning, as much as the
// state dump can show.
constexpr size_t kLongLineShown = 256;

const char kLineTooLong[] = "500 Line too long.";

bool inDataPhase(const ConnData *session) {
  return session->state == sss_data || session->state == sss_dataError;
}

// True while queued lines wait to be processed: the state in which the line
// now arriving will be handled is not known yet.
bool linesWaiting(const ConnData *session) {
  return session->lines != nullptr && session->lines->next != session->lines;
}

// The length of the line text held in `pending`; a CR that ends it may still
// turn out to be part of the line end.
size_t pendingTextLength(const char *pending) {
  size_t length = strlen(pending);
  return length > 0 && pending[length - 1] == '\r' ? length - 1 : length;
}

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

void showLongLine(ConnData *session, const char *text) {
  free(session->lastLine);
  session->lastLine = strndup(text, kLongLineShown);
}

// Passes on text of a line too long to be held: in the data phase to the
// message, a CR that ends the text kept back in `partial` (if the line feed
// follows, it belongs to the line end); in the command phase it is dropped.
void passLongText(ConnData *session, char *text, bool atLineStart) {
  if (!inDataPhase(session)) return;
  if (session->partial != nullptr) {  // the CR kept back was text after all
    sessionDataPiece(session, session->partial, false, false);
    free(session->partial);
    session->partial = nullptr;
  }
  size_t length = strlen(text);
  bool endsWithCr = length > 0 && text[length - 1] == '\r';
  if (endsWithCr) text[length - 1] = '\0';
  sessionDataPiece(session, text, atLineStart, false);
  if (endsWithCr) session->partial = strdup("\r");  // lost only without memory
}

// The pending line has outgrown kMaxLine: what it holds goes on at once, and
// from now on its text is passed on as it arrives.
void beginLongLine(ConnData *session) {
  char *pending = session->partial;
  session->partial = nullptr;
  session->lineTooLong = true;
  showLongLine(session, pending);
  passLongText(session, pending, true);
  free(pending);
}

// The line feed of a line too long to be held; `piece` is its last text.
void endLongLine(ConnData *session, const char *piece) {
  session->lineTooLong = false;
  free(session->partial);  // a CR kept back is part of the line end
  session->partial = nullptr;
  if (inDataPhase(session))
    sessionDataPiece(session, piece, false, true);
  else
    berthdConnSend(session, kLineTooLong);
}

// Starts passing on the pending line once it has outgrown kMaxLine and the
// state it will be handled in is known.
void boundPending(ConnData *session) {
  if (session->partial != nullptr && !session->lineTooLong &&
      !linesWaiting(session) && pendingTextLength(session->partial) > kMaxLine)
    beginLongLine(session);
}

// A complete command line longer than kMaxLine, with no line before it still
// waiting, is answered at once and not queued. Returns true when so.
bool refuseLongCommand(ConnData *session, const char *line) {
  if (inDataPhase(session) || linesWaiting(session) || strlen(line) <= kMaxLine)
    return false;
  berthdConnSend(session, kLineTooLong);
  showLongLine(session, line);
  return true;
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
    if (session->lineTooLong) {  // always the first line feed of the chunk
      endLongLine(session, start);
      continue;
    }
    char *line = completeLine(session, start);
    if (line == nullptr) continue;  // a line that cannot be copied is dropped
    if (refuseLongCommand(session, line)) {
      free(line);
      continue;
    }
    if (connDebugLevel > 5) fprintf(stderr, "\tAdd line \"%s\".\n", line);
    listAdd(session->lines, line);
  }
  if (*start == '\0') return;
  if (session->lineTooLong) {
    passLongText(session, start, false);
    return;
  }
  session->partial = session->partial ? appendPending(session->partial, start, false)
                                      : strdup(start);
  boundPending(session);
}

// Processes the waiting lines, oldest first, each in the state that the line
// before it left. It stops while the session waits for the end of a message
// to be put on disk; connDataResume goes on from there.
void processLines(ConnData *session) {
  void *item = nullptr;
  while (!session->commitWaiting && listGetNext(session->lines, &item) == 0) {
    char *line = static_cast<char *>(item);
    if (session->state == sss_data || session->state == sss_dataError)
      sessionDataLine(session, line);
    else
      session->state = commandDispatch(line, session->state, session);
    free(session->lastLine);
    session->lastLine = line;
  }
}

}  // namespace

void readConnData(ConnHandle conn, void *record, char *chunk, int length) {
  ConnData *session = static_cast<ConnData *>(record);
  if (connDebugLevel > 2)
    fprintf(stderr, "read(0x%x, 0x%x, %s, %d) Entered.\n", traceWord(conn),
            traceWord(session), chunk, length);
  clearConnTimeout(session);
  cutLines(session, chunk);
  processLines(session);
  if (connDebugLevel > 2) fprintf(stderr, "read() Exited.\n");
}

void connDataWait(ConnData *session) {
  if (session == nullptr) return;
  session->commitWaiting = true;
  connHold(session->conn, 1);
}

void connDataResume(ConnData *session) {
  if (session == nullptr) return;
  session->commitWaiting = false;
  connHold(session->conn, 0);
  processLines(session);
}
