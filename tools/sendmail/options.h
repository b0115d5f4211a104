// tools/sendmail/options.h — the command line of sendmail, mailq and
// newaliases, as the programs that send mail use it.
//
// Owns the reading of the options: the ones that change what is sent (-t,
// -f/-r, -F, -i/-oi, the recipients), the modes (-bm, -bp, -bi, and the
// program's own name), and the common ones that change nothing here (-o…,
// -B, -v, -N, -R, -V, -L, -h, -X, -q…), which are read and ignored so that
// no caller fails on them.
#ifndef BERTHD_TOOLS_SENDMAIL_OPTIONS_H
#define BERTHD_TOOLS_SENDMAIL_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

enum class SendmailMode {
  kSend,     // -bm, the default: read a message and hand it to the daemon
  kList,     // -bp, or run as mailq: the queue listing
  kAliases,  // -bi, or run as newaliases: nothing to rebuild
};

struct SendmailOptions {
  SendmailMode mode = SendmailMode::kSend;
  bool fromHeaders = false;             // -t: recipients from To, Cc and Bcc too
  bool dotEnds = true;                  // without -i/-oi a line "." ends the message
  std::optional<std::string> sender;    // -f or -r, as given
  std::optional<std::string> fullName;  // -F
  std::vector<std::string> recipients;  // the operands, split at commas
};

// Reads argv (argv[0] decides the mode of mailq and newaliases): 0, or -1
// with *error saying what is wrong (an unknown option, one without its
// value).
int sendmailParse(int argc, char **argv, SendmailOptions *options, std::string *error);

#endif
