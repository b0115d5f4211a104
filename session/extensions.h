// session/extensions.h — the extended dialogue: EHLO and the keywords it
// offers, STARTTLS, and the parameters of MAIL FROM and RCPT TO.
//
// Registered only when the configuration turns the extended dialogue on
// (ESMTP yes); without it EHLO and STARTTLS are unknown words, as before.
#ifndef BERTHD_SESSION_EXTENSIONS_H
#define BERTHD_SESSION_EXTENSIONS_H

#include <cstddef>
#include <cstdint>

#include "session/commands.h"

// What a list of MAIL or RCPT parameters amounts to.
enum ParamVerdict {
  kParamsOk = 0,
  kParamsSyntax,    // a word that is no "KEYWORD[=value]", or a bad SIZE value
  kParamsUnknown,   // a parameter (or BODY value) this server does not take
  kParamsTooLarge,  // SIZE over the fixed maximum
};

// What the parameters of an accepted MAIL said.
struct MailParams {
  bool sizeGiven = false;
  uint64_t size = 0;    // SIZE=, held to 2^64-1
  bool body8 = false;   // BODY=8BITMIME
};

// Checks `count` parameter words of MAIL (mail) or RCPT (!mail). `maxSize`
// is the fixed maximum message size; 0 or below: none. The first word that
// fails decides; `out` (may be null) is filled as far as the words went.
ParamVerdict esmtpParseParams(const char *const *words, size_t count, bool mail,
                              int32_t maxSize, MailParams *out);
// The reply that refuses a verdict other than kParamsOk.
const char *esmtpParamsReply(ParamVerdict verdict);

// The parameter words left in `args` after the address: for a session in
// the extended dialogue they are taken out, checked and freed, and the
// refusal reply is returned (null when they are all taken). In the HELO
// dialogue nothing is taken and null returned: the words are ignored as
// before.
const char *sessionCheckParameters(ConnData *session, List *args, bool mail);

ServerState ehloHandler(char *word, ServerState state, ConnData *session, List *args);
ServerState starttlsHandler(char *word, ServerState state, ConnData *session,
                            List *args);

#endif
