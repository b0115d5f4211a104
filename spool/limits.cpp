// spool/limits.cpp — the limits of one message (see spool/limits.h).
//
// Owns nothing but the replies; the counts are the session's tally. A limit
// of 0 or below is no limit. An address text that could never fit the
// envelope is refused for good ("501 Path too long"); one that only does not
// fit beside those already taken, like a recipient past the count, is
// refused for this transaction ("452 Too many recipients"), which tells the
// client to send the rest in another one.
#include "spool/limits.h"

#include <cstring>

#include "containers/text.h"
#include "log/log.h"
#include "runtime/settings.h"
#include "session/budget.h"

namespace {

const char kPathTooLong[] = "501 Path too long";
const char kTooManyRecipients[] = "452 Too many recipients";
const char kTooLarge[] = "552 Message size exceeds fixed maximum message size";

bool exceeds(size_t amount, int32_t limit) {
  return limit > 0 && amount > static_cast<size_t>(limit);
}

// Past the sessions' memory budget, once the largest sessions have been
// closed, a new sender or recipient is refused.
bool memoryShort(ConnData *session) {
  budgetUpdate(session);  // the commands before this one in its chunk count
  return budgetOver() && !budgetShed(session);
}

}  // namespace

const char *limitsTakeSender(ConnData *session, const char *sender) {
  if (memoryShort(session)) return kNoStorage;
  size_t length = strlen(sender);
  if (exceeds(length, MAX_ENVELOPE_SIZE)) return kPathTooLong;
  session->tally = TransactionTally{0, length, 0, false};
  return nullptr;
}

const char *limitsTakeRecipient(ConnData *session, const char *recipient) {
  if (memoryShort(session)) return kNoStorage;
  TransactionTally &tally = session->tally;
  size_t length = strlen(recipient);
  if (exceeds(length, MAX_ENVELOPE_SIZE)) return kPathTooLong;
  if (exceeds(tally.recipients + 1, MAX_RECIPIENTS) ||
      exceeds(tally.envelopeBytes + length, MAX_ENVELOPE_SIZE))
    return kTooManyRecipients;
  tally.recipients++;
  tally.envelopeBytes += length;
  return nullptr;
}

bool limitsTakeData(ConnData *session, size_t bytes) {
  TransactionTally &tally = session->tally;
  if (tally.oversize) return false;
  if (exceeds(tally.dataBytes + bytes, MAX_MESSAGE_SIZE)) {
    tally.oversize = true;
    return false;
  }
  tally.dataBytes += bytes;
  return true;
}

bool limitsOversize(const ConnData *session) {
  return session != nullptr && session->tally.oversize;
}

void limitsRefuseOversize(ConnData *session, Message *message) {
  berthdConnSend(session, kTooLarge);
  char text[512];
  PeerInfo *peer = connDataPeer(session);
  formatBounded(text, sizeof text, "message from %s via %s refused: more than %d bytes.",
                messageSender(message) ? messageSender(message) : "",
                peer && peer->machine ? peer->machine : "",
                static_cast<int>(MAX_MESSAGE_SIZE));
  logMessage(text, LOG_BIT_INCOMING);
  messageFree(message);
}
