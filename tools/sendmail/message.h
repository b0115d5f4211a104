// tools/sendmail/message.h — the message that sendmail reads and sends.
//
// Owns the reading of the message text from standard input (line ends made
// LF, the "." line that ends it unless -i), the header block's rules: the
// recipients of To, Cc and Bcc for -t, Bcc never sent, and the From, Date
// and Message-ID lines that a message from a local program often lacks.
#ifndef BERTHD_TOOLS_SENDMAIL_MESSAGE_H
#define BERTHD_TOOLS_SENDMAIL_MESSAGE_H

#include <optional>
#include <string>
#include <vector>

// The message text from fd: CR LF and LF both end a line, and end it as LF;
// with dotEnds a line holding only "." ends the text (it and what follows
// are not part of it). 0, or -1 with errno set.
int sendmailRead(int fd, bool dotEnds, std::string *text);

// What the header block gets when it has none of its own.
struct HeaderDefaults {
  std::string from;                    // the From line's value
  std::string date;                    // the Date line's value
  std::string messageId;               // the Message-ID line's value
  std::optional<std::string> warning;  // an X-Authentication-Warning value
};

// The message as it is sent, and the header recipients.
struct Prepared {
  std::string text;
  std::vector<std::string> recipients;  // To, Cc and Bcc, in order
};

// Adds the defaults that the header block lacks (compared ignoring case),
// removes every Bcc field, and gathers the addresses of To, Cc and Bcc. A
// text that does not begin with a header field has no header block: the
// defaults and an empty line go before it.
Prepared sendmailPrepare(const std::string &text, const HeaderDefaults &defaults);

// The addresses of an address-list field's value: "Ann <a@x>, b@x (Bob),
// group: c@x, d@x;" gives a@x, b@x, c@x, d@x.
std::vector<std::string> headerAddresses(const std::string &value);

// The date as a Date field writes it: "Fri, 01 Jan 2027 15:04:05 +0000".
std::string headerDate(time_t when);

#endif
