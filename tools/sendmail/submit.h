// tools/sendmail/submit.h — handing a message to the running daemon over
// SMTP on its local address.
//
// Owns the client dialogue (HELO, MAIL, one RCPT per recipient, DATA with
// the text dot-stuffed, QUIT), each step bounded by kSubmitWaitSeconds, and
// the exit status that its replies make: the sysexits codes callers such as
// cron and mail(1) understand.
#ifndef BERTHD_TOOLS_SENDMAIL_SUBMIT_H
#define BERTHD_TOOLS_SENDMAIL_SUBMIT_H

#include <string>
#include <vector>

constexpr int kSubmitWaitSeconds = 120;

// Where the daemon listens, as a place to connect to: BERTHD_LISTEN's
// host:port (a wildcard host becomes the loopback address of its family),
// or 127.0.0.1 and the port of "smtp" when it is unset or empty.
struct DaemonAddress {
  std::string host;
  std::string port;
};
DaemonAddress sendmailDaemonAddress(const char *listen);

struct Submission {
  std::string helo;                     // the name HELO gives
  std::string sender;                   // without angle brackets
  std::vector<std::string> recipients;  // without angle brackets
  std::string text;                     // LF line ends
};

// Sends the submission; every problem is written on standard error, as
// "sendmail: …". Returns the exit status: 0 when the daemon took the
// message for every recipient; EX_TEMPFAIL (75) when it could not be
// reached or answered with a temporary failure; EX_NOUSER (67) when it
// refused a recipient (the others still get the message); EX_UNAVAILABLE
// (69) when it refused the message; EX_PROTOCOL (76) for a reply that is
// no SMTP reply.
int sendmailSubmit(const DaemonAddress &to, const Submission &submission);

#endif
