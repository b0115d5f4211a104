// session/framing.cpp — cuts a connection's received bytes into lines, each
// one as it is handled.
//
// Owns: ConnData::partial, ConnData::unframed, ConnData::lastLine,
// ConnData::lineEnds, ConnData::received and the
// transaction's and the data phase's start marks (transactionStart,
// rateSince, rateMark), which the idle check reads. ConnData::lines stays
// empty: no line waits once it is cut.
//
// A chunk is cut at its line feeds, and every line is handled as soon as it
// is cut, in the state that the line before it left: command lines go to the
// dispatcher, lines of the data phase to the mail transaction
// (session/mail.h). NUL bytes are dropped from each line as it is cut, so
// that they hide nothing of what follows them, but they are remembered for
// that line (nulMarks). A line loses the CR that ended it, if one did; how
// it ended is kept in lineEnds, and a CR only counts as a line end when the
// line feed came right after it. A "." is the end of the data only as the
// five bytes CR LF "." CR LF were received (otherwise it goes to the message
// as text): a line that held a NUL is never the end, so that neither bare
// line feeds nor NULs, which other servers may pass on or read differently,
// can end one message inside the data and begin another. Text after the
// last line feed waits in `partial` for the next chunk.
//
// The framing stops before the next line while the mail transaction works on
// the disk for a reply (session/waiting.h: the connection is held, so that
// no later line is answered before it; sessionResume goes on), once the
// session has been sent its timeout reply, and while more of its output
// waits than the connection service lets pile up (connOutputFull; the
// service's drain call, a read callback without bytes, goes on). What is not
// framed then waits as it came, NULs included, in `unframed` (its length in
// unframedLength): the service reads nothing
// more meanwhile, so that is never more than the rest of one chunk. A client
// that sends a chunk of short commands and reads none of the replies thus
// makes the session hold that chunk and the service's high-water mark of
// replies, not a line per command nor the replies to all of them.
// connDataThrottle only stops the reading, while message text waits to be
// written.
//
// Lines are framed whole up to kMaxLine bytes of text. A line that grows
// beyond that while it waits is no longer held: in the data phase its text
// goes to the message as it arrives (the transaction's dataPiece), with the
// same bytes that the whole line would have given; in sss_dataError it is
// dropped; in the command phase it is thrown away and answered "500 Line
// too long." when its line feed arrives, without being dispatched. Its
// lastLine is its first kLongLineShown bytes. Since a line is cut only
// after every line before it has been handled, the state that decides this
// is known whenever a line outgrows the bound, and `partial` never holds
// more than kMaxLine bytes and a CR.
//
// After a STARTTLS reply nothing more of what came in the clear is framed:
// the rest of the chunk and whatever waited are thrown away.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/text.h"
#include "platform/clock/clock.h"
#include "session/budget.h"
#include "session/commands.h"
#include "session/lifetime.h"
#include "session/mail.h"
#include "session/session.h"
#include "session/waiting.h"

namespace {

// What an over-long line leaves as lastLine: its beginning, as much as the
// state dump can show.
constexpr size_t kLongLineShown = 256;

const char kLineTooLong[] = "500 Line too long.";

bool dataPhase(ServerState state) { return state == sss_data || state == sss_dataError; }

bool inDataPhase(const ConnData *session) { return dataPhase(session->state); }

// From an accepted MAIL to the end of the data.
bool inTransaction(ServerState state) {
  return state == sss_mail || state == sss_rcpt || dataPhase(state);
}

// Records how the line now being handled ended.
void noteLineEnd(ConnData *session, bool crLf) {
  session->lineEnds = static_cast<unsigned char>(((session->lineEnds << 1) | crLf) & 3);
}

// Removes the CR that ended a line, if one did; true when so.
bool takeLineEnd(char *line) {
  size_t length = strlen(line);
  if (length == 0 || line[length - 1] != '\r') return false;
  line[length - 1] = '\0';
  return true;
}

// Marks the start of a transaction and of a data phase for the idle check,
// and the end of a message's data for the count of commands.
void noteStateChange(ConnData *session, ServerState before) {
  ServerState now = session->state;
  if (!inTransaction(now))
    session->transactionStart = 0;
  else if (!inTransaction(before))
    session->transactionStart = clockNow();
  if (dataPhase(before) && !dataPhase(now)) sessionMessageEnded(session);
  if (!dataPhase(now)) {
    session->rateSince = 0;
  } else if (!dataPhase(before)) {
    session->rateSince = clockNow();
    session->rateMark = session->received;
  }
}

// What nulMarks records of the line being received.
constexpr unsigned char kNulInLine = 1;  // it held a NUL: it is text, never the end
constexpr unsigned char kNulLast = 2;    // its last byte so far was a NUL

// Removes the NUL bytes of `length` bytes of the line being received,
// closing them up and ending them with a NUL; notes them in nulMarks.
void dropNuls(ConnData *session, char *text, size_t length) {
  if (length == 0) {
    *text = '\0';
    return;
  }
  if (text[length - 1] == '\0')
    session->nulMarks |= kNulLast;
  else
    session->nulMarks &= static_cast<unsigned char>(~kNulLast);
  char *end = text + length;
  char *out = static_cast<char *>(memchr(text, '\0', length));
  if (out == nullptr) {
    *end = '\0';
    return;
  }
  session->nulMarks |= kNulInLine;
  for (const char *in = out; in < end; ++in)
    if (*in != '\0') *out++ = *in;
  *out = '\0';
}

// Takes the marks of the line now complete; the next line starts without.
unsigned char takeNulMarks(ConnData *session) {
  unsigned char marks = session->nulMarks;
  session->nulMarks = 0;
  return marks;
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

// Turns the piece before a line feed (with its CR, if any) into a complete
// line, joining it to the pending text of earlier chunks. A CR that ends the
// pending text goes when more text of the line follows it, and stays as the
// line's end when the line feed does. Returns null when the line is lost.
char *completeLine(ConnData *session, const char *piece) {
  if (session->partial == nullptr) return strdup(piece);
  char *line = appendPending(session->partial, piece, *piece != '\0');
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
  bool endsWithCr = takeLineEnd(text);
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

// The line feed of a line too long to be held; `piece` is its last text,
// with the CR before the line feed if there was one; `marks` its nulMarks.
void endLongLine(ConnData *session, char *piece, unsigned char marks) {
  session->lineTooLong = false;
  bool crLf = *piece == '\0' ? session->partial != nullptr : takeLineEnd(piece);
  noteLineEnd(session, crLf && (marks & kNulLast) == 0);
  free(session->partial);  // a CR kept back is part of the line end
  session->partial = nullptr;
  if (inDataPhase(session))
    sessionDataPiece(session, piece, false, true);
  else
    berthdConnSend(session, kLineTooLong);
}

// Starts passing on the pending line once it has outgrown kMaxLine.
void boundPending(ConnData *session) {
  if (session->partial != nullptr && !session->lineTooLong &&
      pendingTextLength(session->partial) > kMaxLine)
    beginLongLine(session);
}

// A complete command line longer than kMaxLine is answered and not
// dispatched. Returns true when so.
bool refuseLongCommand(ConnData *session, char *line, unsigned char marks) {
  if (inDataPhase(session) || pendingTextLength(line) <= kMaxLine) return false;
  noteLineEnd(session, takeLineEnd(line) && (marks & kNulLast) == 0);
  berthdConnSend(session, kLineTooLong);
  showLongLine(session, line);
  return true;
}

// A line of the data phase. A "." ends the data only when it and the line
// before it ended with CR LF and it held no NUL; otherwise it is handed on as
// a piece of text, which is never taken for the end, and stored as any line
// that begins with a dot.
void handleDataPhaseLine(ConnData *session, char *line, unsigned char marks) {
  if (strcmp(line, ".") == 0 && (session->lineEnds != 3 || (marks & kNulInLine) != 0))
    sessionDataPiece(session, line, true, true);
  else
    sessionDataLine(session, line);
}

// Handles one complete line, in the state that the line before it left, and
// keeps it as lastLine. A CR is its line end only when no NUL came between
// it and the line feed.
void handleLine(ConnData *session, char *line, unsigned char marks) {
  noteLineEnd(session, takeLineEnd(line) && (marks & kNulLast) == 0);
  ServerState before = session->state;
  if (inDataPhase(session)) {
    handleDataPhaseLine(session, line, marks);
  } else {
    session->state = commandDispatch(line, session->state, session);
    sessionCommandLine(session, clockNow());
  }
  noteStateChange(session, before);
  free(session->lastLine);
  session->lastLine = line;
}

// The line that a line feed ends: `piece` is its text in the chunk, with the
// CR before the line feed if there was one.
void takeLine(ConnData *session, char *piece) {
  unsigned char marks = takeNulMarks(session);
  if (session->lineTooLong) {
    endLongLine(session, piece, marks);
    return;
  }
  char *line = completeLine(session, piece);
  if (line == nullptr) return;  // a line that cannot be copied is dropped
  if (refuseLongCommand(session, line, marks)) {
    free(line);
    return;
  }
  if (connDebugLevel > 5)
    fprintf(stderr, "\tAdd line \"%.*s\".\n", static_cast<int>(pendingTextLength(line)),
            line);
  handleLine(session, line, marks);
}

// Text that follows the last line feed: it waits in `partial`, or goes on at
// once as part of a line too long to be held.
void keepPartial(ConnData *session, char *text) {
  if (session->lineTooLong) {
    passLongText(session, text, false);
    return;
  }
  session->partial =
      session->partial ? appendPending(session->partial, text, false) : strdup(text);
  boundPending(session);
}

// STARTTLS has been answered: the rest of what came in the clear (the rest
// of the chunk, text of an unfinished line) is thrown away, so that nothing
// a third party slipped in before the handshake is read as a command inside
// TLS. The caller drops what waits unframed.
void discardClearText(ConnData *session) {
  session->tlsDiscard = false;
  free(session->partial);
  session->partial = nullptr;
  session->lineTooLong = false;
  session->nulMarks = 0;
}

// The framing waits: for the mail transaction's reply, for good once the
// timeout reply has gone, or for the service's drain call while the output
// is full (asked last, so that it is asked for only when nothing else
// holds the session).
bool framingStops(ConnData *session) {
  return sessionWaits(session) || session->timedOut ||
         connOutputFull(session->conn) != 0;
}

// Cuts and handles the `length` bytes of `text` (writable, NUL bytes
// included, one byte more for an ending NUL) line by line until they are
// used up, or the framing stops. Returns what is left, untouched, or null
// when nothing is.
char *frameLines(ConnData *session, char *text, size_t length) {
  char *end = text + length;
  for (char *start = text; start < end;) {
    if (framingStops(session)) return start;
    char *feed =
        static_cast<char *>(memchr(start, '\n', static_cast<size_t>(end - start)));
    if (feed == nullptr) {
      dropNuls(session, start, static_cast<size_t>(end - start));
      keepPartial(session, start);
      return nullptr;
    }
    dropNuls(session, start, static_cast<size_t>(feed - start));  // ends it at the feed
    takeLine(session, start);
    if (session->tlsDiscard) {
      discardClearText(session);
      return nullptr;
    }
    start = feed + 1;
  }
  return nullptr;
}

// Puts `length` bytes of `text` behind the bytes that wait unframed; false
// when there is no memory for them, and what waited is lost.
bool keepUnframed(ConnData *session, const char *text, size_t length) {
  if (length == 0) return true;
  size_t have = session->unframed ? session->unframedLength : 0;
  char *grown = static_cast<char *>(realloc(session->unframed, have + length + 1));
  if (grown == nullptr) {
    free(session->unframed);
    session->unframed = nullptr;
    session->unframedLength = 0;
    return false;
  }
  memcpy(grown + have, text, length);
  grown[have + length] = '\0';
  session->unframed = grown;
  session->unframedLength = have + length;
  return true;
}

// Goes on with the bytes that wait unframed, if any.
void frameWaiting(ConnData *session) {
  char *waiting = session->unframed;
  if (waiting == nullptr) return;
  size_t length = session->unframedLength;
  const char *rest = frameLines(session, waiting, length);
  if (rest == nullptr) {
    free(waiting);
    session->unframed = nullptr;
    session->unframedLength = 0;
  } else {
    size_t left = length - static_cast<size_t>(rest - waiting);
    memmove(waiting, rest, left);
    waiting[left] = '\0';
    session->unframedLength = left;
  }
}

}  // namespace

// A chunk without bytes is the connection service's drain call: no activity
// of the client, only the sign to go on with what waits.
void readConnData(ConnHandle conn, void *record, char *chunk, int length) {
  ConnData *session = static_cast<ConnData *>(record);
  if (connDebugLevel > 2)
    fprintf(stderr, "read(0x%x, 0x%x, %s, %d) Entered.\n", traceWord(conn),
            traceWord(session), chunk, length);
  if (length > 0) {
    clearConnTimeout(session);
    session->received += static_cast<size_t>(length);
  }
  size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  if (session->unframed != nullptr) {
    // A chunk that comes while bytes wait (the service reads none while the
    // session is held or asked for the drain call) goes behind them.
    if (keepUnframed(session, chunk, size)) frameWaiting(session);
  } else if (const char *rest = frameLines(session, chunk, size)) {
    // lost only without memory
    (void)keepUnframed(session, rest, size - static_cast<size_t>(rest - chunk));
  }
  budgetUpdate(session);
  (void)budgetShed(nullptr);  // past the budget, the largest sessions go
  if (connDebugLevel > 2) fprintf(stderr, "read() Exited.\n");
}

void sessionFrameWaiting(ConnData *session) {
  frameWaiting(session);
  budgetUpdate(session);
}

void connDataThrottle(ConnData *session, bool on) {
  if (session == nullptr) return;
  connHold(session->conn, on || sessionWaits(session) ? 1 : 0);
}

void connDataStateSet(ConnData *session, ServerState state) {
  if (session == nullptr) return;
  ServerState before = session->state;
  session->state = state;
  noteStateChange(session, before);
}
