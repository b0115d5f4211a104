// session/extensions.cpp — the extended dialogue: EHLO, STARTTLS and the
// parameters of MAIL FROM and RCPT TO.
//
// Owns nothing between calls; the session's `extended`, `tlsStarted` and
// `tlsDiscard` marks are set here. EHLO greets as HELO does (the same HELO
// text, the transaction released) and lists the keywords one a line.
// STARTTLS answers 220, hands the connection to TLS and puts the session back
// at its start: whatever the client said before, and whatever it sent after
// the STARTTLS line in the clear, counts for nothing inside TLS.
#include "session/extensions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/text.h"
#include "runtime/host.h"
#include "runtime/settings.h"
#include "session/handlers.h"
#include "session/mail.h"

namespace {

constexpr size_t kReplySize = 512;

const char kSyntax[] = "501 Syntax error in parameters or arguments";
const char kUnknown[] = "555 MAIL FROM/RCPT TO parameters not recognized or not implemented";
const char kTooLarge[] = "552 Message size exceeds fixed maximum message size";

bool sameWord(const char *a, size_t length, const char *b) {
  return strlen(b) == length && strncasecmp(a, b, length) == 0;
}

// keyword = (ALPHA / DIGIT) *(ALPHA / DIGIT / "-")
bool validKeyword(const char *text, size_t length) {
  if (length == 0 || !isalnum(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < length; ++i)
    if (!isalnum(static_cast<unsigned char>(text[i])) && text[i] != '-') return false;
  return true;
}

// value = 1*(%d33-60 / %d62-126): printable, no "=" and no blank.
bool validValue(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    unsigned char c = static_cast<unsigned char>(*text);
    if (c < 33 || c > 126 || c == '=') return false;
  }
  return true;
}

// SIZE's value: decimal digits only; a number past 2^64-1 is held there.
bool readSize(const char *text, uint64_t *size) {
  if (*text == '\0') return false;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    unsigned digit = static_cast<unsigned>(*text - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  *size = value;
  return true;
}

ParamVerdict mailParam(const char *key, size_t keyLength, const char *value,
                       int32_t maxSize, MailParams *params) {
  if (sameWord(key, keyLength, "SIZE")) {
    if (value == nullptr || params->sizeGiven || !readSize(value, &params->size))
      return kParamsSyntax;
    params->sizeGiven = true;
    if (maxSize > 0 && params->size > static_cast<uint64_t>(maxSize)) return kParamsTooLarge;
    return kParamsOk;
  }
  if (sameWord(key, keyLength, "BODY")) {
    if (value == nullptr) return kParamsSyntax;
    if (compareNoCase(value, "7BIT") == 0) return kParamsOk;
    if (compareNoCase(value, "8BITMIME") == 0) {
      params->body8 = true;
      return kParamsOk;
    }
    return kParamsUnknown;
  }
  return kParamsUnknown;
}

// Sends the EHLO reply: the greeting line, then one keyword a line.
void sendEhloReply(ConnData *session, const char *helo) {
  char lines[5][kReplySize];
  size_t count = 0;
  formatBounded(lines[count++], kReplySize, "%s Hello %s, pleased to meet you",
                fullNodeName, helo);
  formatBounded(lines[count++], kReplySize, "PIPELINING");
  // SIZE 0 tells the client that there is no fixed maximum.
  formatBounded(lines[count++], kReplySize, "SIZE %d",
                MAX_MESSAGE_SIZE > 0 ? static_cast<int>(MAX_MESSAGE_SIZE) : 0);
  formatBounded(lines[count++], kReplySize, "8BITMIME");
  if (connTlsAvailable() != 0 && !session->tlsStarted)
    formatBounded(lines[count++], kReplySize, "STARTTLS");
  for (size_t i = 0; i < count; ++i) {
    char reply[kReplySize + 4];
    formatBounded(reply, sizeof reply, "250%c%s", i + 1 < count ? '-' : ' ', lines[i]);
    berthdConnSend(session, reply);
  }
}

}  // namespace

ParamVerdict esmtpParseParams(const char *const *words, size_t count, bool mail,
                              int32_t maxSize, MailParams *out) {
  MailParams params;
  ParamVerdict verdict = kParamsOk;
  for (size_t i = 0; i < count && verdict == kParamsOk; ++i) {
    const char *word = words[i];
    const char *equals = strchr(word, '=');
    size_t keyLength = equals ? size_t(equals - word) : strlen(word);
    const char *value = equals ? equals + 1 : nullptr;
    if (!validKeyword(word, keyLength) || (value != nullptr && !validValue(value)))
      verdict = kParamsSyntax;
    else if (!mail)
      verdict = kParamsUnknown;  // no RCPT parameter is taken
    else
      verdict = mailParam(word, keyLength, value, maxSize, &params);
  }
  if (out != nullptr) *out = params;
  return verdict;
}

const char *esmtpParamsReply(ParamVerdict verdict) {
  switch (verdict) {
    case kParamsOk:
      return nullptr;
    case kParamsSyntax:
      return kSyntax;
    case kParamsUnknown:
      return kUnknown;
    case kParamsTooLarge:
      return kTooLarge;
  }
  return kSyntax;
}

const char *sessionCheckParameters(ConnData *session, List *args, bool mail) {
  if (session == nullptr || !session->extended || args == nullptr) return nullptr;
  std::vector<char *> words;
  for (void *item = nullptr; listGetNext(args, &item) == 0;)
    if (item != nullptr) words.push_back(static_cast<char *>(item));
  ParamVerdict verdict =
      esmtpParseParams(words.data(), words.size(), mail, MAX_MESSAGE_SIZE, nullptr);
  for (char *word : words) free(word);
  return esmtpParamsReply(verdict);
}

ServerState ehloHandler(char *, ServerState, ConnData *session, List *args) {
  char helo[kReplySize];
  sessionGreeted(session, args, helo, sizeof helo);
  session->extended = true;
  sendEhloReply(session, helo);
  return sss_ready;
}

// A second STARTTLS, or one on a connection the service cannot turn to TLS,
// changes nothing.
ServerState starttlsHandler(char *, ServerState state, ConnData *session, List *args) {
  if (session->tlsStarted) {
    berthdConnSend(session, "503 Bad sequence of commands.");
    return state;
  }
  void *extra = nullptr;
  if (listGetNext(args, &extra) == 0) {
    free(extra);
    berthdConnSend(session, "501 Syntax error (no parameters allowed)");
    return state;
  }
  if (connTlsAvailable() == 0) {
    berthdConnSend(session, "454 TLS not available due to temporary reason");
    return state;
  }
  berthdConnSend(session, "220 Ready to start TLS");
  if (connStartTls(session->conn) != 0) {
    // Promised TLS and cannot give it: the client cannot go on in the clear.
    (void)berthdConnTerminate(session);  // its result tells nothing
    return sss_quit;
  }
  session->tlsStarted = true;
  session->tlsDiscard = true;
  session->extended = false;
  connDataHeloSet(session, nullptr);
  sessionReleaseMessage(session);
  return sss_init;
}
