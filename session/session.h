// session/session.h — one SMTP session per connection: the record, the
// registry of live sessions, line framing, and the accessors that the command
// handlers and the message record use.
#ifndef BERTHD_SESSION_SESSION_H
#define BERTHD_SESSION_SESSION_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mail/list.h"
#include "mail/table.h"
#include "platform/conn/conn.h"

enum ServerState {
  sss_init = 0,
  sss_ready = 1,
  sss_mail = 2,
  sss_rcpt = 3,
  sss_data = 4,
  sss_dataError = 5,
  sss_quit = 6,
  sss_end = 8,
};

struct Message;

// What the message in progress has taken of the limits of one message; kept
// by the mail transaction (spool/limits.h), begun afresh by every MAIL.
struct TransactionTally {
  size_t recipients;     // accepted RCPT commands
  size_t envelopeBytes;  // the sender's and the recipients' texts together
  size_t dataBytes;      // message text written, as stored
  bool oversize;         // the text passed MAX_MESSAGE_SIZE: no more is written
};

struct ConnData {
  ConnHandle conn;
  List *lines;     // complete lines not yet processed (owned); kept empty,
                   // since a line is cut only when it is handled
  char *lastLine;  // the line processed most recently (owned), or null
  char *partial;   // text after the last line feed (owned), or null
  char *helo;      // the HELO text (owned), or null
  PeerInfo *peer;  // not owned
  ServerState state;
  Message *message;  // the transaction in progress (owned), or null
  time_t timeout;    // when the session is due; 0: none
  // Appended, so that the fields above keep their order and places: set
  // while the line being received is longer than kMaxLine. Its text then no
  // longer waits in `partial`: the data phase writes it to the message as it
  // arrives, the command phase throws it away.
  bool lineTooLong;
  // Appended for the same reason: the session has been sent its closing 421
  // reply (a timeout, too many commands) and its connection asked to end, so
  // no later line is handled and no later tick sends it again.
  bool timedOut;
  // Appended for the same reason, all of what follows. How the last lines
  // ended: bit 0 the line being handled ended with CR LF, bit 1 the line
  // before it did. Only a "." with both bits set ends the data.
  unsigned char lineEnds;
  size_t received;          // bytes the connection has brought in
  time_t transactionStart;  // when MAIL opened the transaction (clockNow); 0: none
  time_t rateSince;         // data phase: when the current rate window began
  size_t rateMark;          // `received` at that moment
  TransactionTally tally;   // what the message in progress has taken
  // The bytes received and not yet cut into lines (owned, NUL-terminated),
  // or null: they wait while the framing has stopped (the session waits for
  // the spool, session/waiting.h, or more
  // output waiting than the connection service lets pile up). Never more
  // than the rest of one chunk, as no chunk is read meanwhile. They are kept
  // as received, NULs included, so unframedLength counts them.
  char *unframed;
  size_t unframedLength;
  // What the NUL bytes dropped from the line being received leave to know
  // (session/framing.cpp): whether it held one, and whether its last byte
  // so far was one.
  unsigned char nulMarks;
  // The extended dialogue: the client greeted with EHLO (HELO clears it), so
  // that MAIL and RCPT take parameters and the trace line says ESMTP.
  bool extended;
  // STARTTLS has been answered on this connection: EHLO no longer offers it
  // and a second one is out of sequence.
  bool tlsStarted;
  // STARTTLS has just been answered: what the client sent after it in the
  // clear is thrown away before the next line is framed.
  bool tlsDiscard;
  // The limits of the session's life (session/lifetime.h): when it began,
  // when its last complete command line was handled (clockNow), and the
  // commands that moved no mail since its last message.
  time_t sessionStart;
  time_t lastCommandAt;
  int32_t junkCommands;
  // The session's id, by which work that comes back from the spool finds it
  // (session/waiting.h); given at its first wait, 0 before.
  uint64_t id;
  // Its part of the bytes all sessions hold, as last counted
  // (session/budget.h).
  size_t heldBytes;
};

// The longest line that is framed whole (text without its line end). A longer
// one is passed on or thrown away piece by piece, so that no connection holds
// more than about this much pending text.
inline constexpr size_t kMaxLine = 65536;

// Seconds a session may say nothing before it is ended as idle
// (closeIdleSessions): outside the data, give no complete command line; in
// the data, bring in no byte.
inline constexpr time_t kIdleLimit = 600;

// Registry of live sessions: key the peer's machine, value the ConnData,
// free callback freeConnData. One per event loop (each thread sees its own),
// made by the loop's first connection: a session lives and dies on the loop
// of its connection, and only that loop's thread touches it.
extern thread_local Table *connDataTable;
extern int connDebugLevel;

// Fills the command table and registers the listener; returns its handle.
void *Init(int level);

void *incomingCall(ConnHandle conn, void *word, PeerInfo *peer);
ConnData *newConnData(ConnHandle conn, void *word, PeerInfo *peer);
// The read callback: frames and handles the chunk's lines one by one, until
// it is used up or the framing stops (see unframed). An
// empty chunk (length 0) is the connection service's drain call: it only
// goes on with what waits, and counts as no activity of the client.
void readConnData(ConnHandle conn, void *session, char *chunk, int length);
// Goes on with the bytes that wait unframed, if any (the end of a wait for
// the spool, session/waiting.h).
void sessionFrameWaiting(ConnData *session);
// on: the connection is not read while the message text already received
// is written (the lines already read are still processed); off: it is read
// again, unless the session waits for a reply.
void connDataThrottle(ConnData *session, bool on);
// Sets the session's state outside the processing of its lines (a reply that
// came from the spool's work while the session waited), noting the start of a
// transaction or a data phase as a line's command would.
void connDataStateSet(ConnData *session, ServerState state);
void freeConnData(void *session);

void berthdConnSend(ConnData *session, const char *text);
int berthdConnTerminate(ConnData *session);

Message *connDataMessage(ConnData *session);
void connDataMessageSet(ConnData *session, Message *message);
PeerInfo *connDataPeer(ConnData *session);
char *connDataHelo(ConnData *session);
char *connDataHeloSet(ConnData *session, const char *text);
void setConnTimeout(ConnData *session, int seconds);
void clearConnTimeout(ConnData *session);
// Sends the timeout reply to every session of the calling loop that is due
// at `now`, that has said nothing for kIdleLimit seconds (outside the data:
// no complete command line), that has lived MAX_SESSION_TIME, whose
// transaction has lasted MAX_TRANSACTION_TIME, or whose data phase brought
// in less than
// MIN_DATA_RATE over a whole minute; and ends its connection.
void closeIdleSessions(time_t now);
// Has every loop run closeIdleSessions(tickTime) between its callbacks; the
// loops other than the caller's do so later, each on its own thread.
void closeIdleSessionsOnEachLoop();

const char *stateName(int state);
int dumpConnData(void *session, void *ignored);
// The SIGINT report: every loop's sessions, loop 0's first, each loop's in
// its registry's order.
void dumpAllConnData(int signo);

#endif
