// session/session.h — one SMTP session per connection: the record, the
// registry of live sessions, line framing, and the accessors that the command
// handlers and the message record use.
#ifndef BERTHD_SESSION_SESSION_H
#define BERTHD_SESSION_SESSION_H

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

struct ConnData {
  ConnHandle conn;
  List *lines;      // complete lines not yet processed, oldest first (owned)
  char *lastLine;   // the line processed most recently (owned), or null
  char *partial;    // text after the last line feed (owned), or null
  char *helo;       // the HELO text (owned), or null
  PeerInfo *peer;   // not owned
  ServerState state;
  Message *message; // the transaction in progress (owned), or null
  time_t timeout;   // when the session is due; 0: none
};

// Registry of live sessions: key the peer's machine, value the ConnData,
// free callback freeConnData. Created by the first connection.
extern Table *connDataTable;
extern int connDebugLevel;

// Fills the command table and registers the listener; returns its handle.
void *Init(int level);

void *incomingCall(ConnHandle conn, void *word, PeerInfo *peer);
ConnData *newConnData(ConnHandle conn, void *word, PeerInfo *peer);
void readConnData(ConnHandle conn, void *session, char *chunk, int length);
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

const char *stateName(int state);
int dumpConnData(void *session, void *ignored);
void dumpAllConnData(int signo);

#endif
