// session/recipients.h — whether this host takes mail for a recipient.
#ifndef BERTHD_SESSION_RECIPIENTS_H
#define BERTHD_SESSION_RECIPIENTS_H

#include <cstddef>
#include <string>

// Whether `domain` (any case, a final dot allowed) is one this host takes
// mail for: one of LOCAL_DOMAINS, or, while that is empty, the mail domain,
// the host's full name or its node name.
bool recipientDomainLocal(const std::string &domain);
// RCPT's refusal of `address` (as the client wrote it), formatted into
// `reply`, or null when it is taken. Only with CHECK_RECIPIENTS: another
// domain is "550 <address>...Relaying denied."; a local part (lower-cased)
// that is no alias and no account, "550 <address>...User unknown.". An
// address without a domain is local. Run as an ordinary user, whose every
// name is a mailbox of that user, only the domain is checked.
const char *recipientRefusal(const char *address, char *reply, size_t size);

#endif
