// agent/lmtp.h — handing a message to an LMTP service in place of the
// mailboxes.
//
// Owns the client side of LMTP: one session per message (LHLO, MAIL, one
// RCPT per name, DATA with the text dot-stuffed, one reply per accepted
// name), every read and write bounded by a timeout, and the reading of each
// name's outcome from the reply that concerns it.
#ifndef BERTHD_AGENT_LMTP_H
#define BERTHD_AGENT_LMTP_H

#include <string>
#include <vector>

#include "agent/mbox.h"

// How long the agent waits for the service at any one step unless the
// environment's BERTHD_LMTP_WAIT gives another number of seconds.
constexpr int kDefaultLmtpWaitSeconds = 300;

// The wait at each step, in seconds: BERTHD_LMTP_WAIT when it is a whole
// number from 1 up, else kDefaultLmtpWaitSeconds.
int lmtpWait();

enum class LmtpFate { kDelivered, kDeferred, kUndeliverable };

// What became of one name: its fate and the text that tells it (the
// service and its reply, or why no reply came).
struct LmtpOutcome {
  LmtpFate fate = LmtpFate::kDeferred;
  std::string detail;
};

// Hands the message to the service (a socket's path when it begins with
// '/', else host:port or [address]:port) with one RCPT per name, the
// sender given as returnPath (without angle brackets; empty for a bounce).
// Returns one outcome per name, in order: a 2xx reply delivers, 4xx
// defers, 5xx makes the name undeliverable; a service that cannot be
// reached, breaks off or is silent past the wait defers every name it has
// not answered for.
std::vector<LmtpOutcome> lmtpDeliver(const std::string &service,
                                     const MboxMessage &message,
                                     const std::string &returnPath,
                                     const std::vector<std::string> &names,
                                     int waitSeconds);

// Quotes message text for the DATA phase as it streams through: line feeds
// become CR LF, a dot that begins a line is doubled; finish() ends an
// unterminated last line and adds the closing ".".
class LmtpStuffer {
 public:
  void feed(const char *text, size_t length, std::string *out);
  void finish(std::string *out);

 private:
  bool lineStart_ = true;
};

#endif
