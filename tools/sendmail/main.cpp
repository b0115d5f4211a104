// tools/sendmail/main.cpp — sendmail, mailq and newaliases: how the host's
// own programs (cron, mail(1), scripts) send mail.
//
// Owns the choice of the envelope: the sender is the invoking user (by the
// real user id), unless root or the daemon's own user names another with
// -f; a bare local name gets the host's mail domain. The message goes to
// the running daemon over SMTP on its local address; when the daemon does
// not answer, nothing is queued here (the spool is the daemon's alone) and
// the exit status 75 tells the caller to try again.
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sysexits.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "config/check.h"
#include "containers/text.h"
#include "platform/maillib/maillib.h"
#include "platform/paths/paths.h"
#include "tools/berthctl/commands.h"
#include "tools/sendmail/message.h"
#include "tools/sendmail/options.h"
#include "tools/sendmail/submit.h"

namespace {

std::string nodeName() {
  struct utsname host;
  return ::uname(&host) == 0 ? host.nodename : "localhost";
}

// The host's mail domain without its dot; the node name when it has none.
std::string mailDomain() {
  const char *domain = maildomain();
  if (domain != nullptr && domain[0] == '.' && domain[1] != '\0') return domain + 1;
  if (domain != nullptr && domain[0] != '\0' && domain[0] != '.') return domain;
  return nodeName();
}

std::string withoutBrackets(const std::string &address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

// An address fit to go into an SMTP command line.
bool usable(const std::string &address) {
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

std::string qualified(const std::string &address, const std::string &domain) {
  std::string bare = withoutBrackets(address);
  if (bare.empty() || bare.find('@') != std::string::npos) return bare;
  return bare + "@" + domain;
}

// Whether the invoking user may name the sender: root, or the user the
// daemon runs as (the owner of its pid file).
bool maySetSender(uid_t uid) {
  if (uid == 0) return true;
  struct stat st;
  return ::stat(pathPidFile(), &st) == 0 && st.st_uid == uid;
}

// A display name as a From field may hold it: one line, quoted.
std::string displayName(const std::string &name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\r' || c == '\n') c = ' ';
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string messageId(const std::string &host) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint64_t>(clock()) ^ static_cast<uint64_t>(getpid()) << 32;
  }
  char text[96];
  formatBounded(text, sizeof text, "<%lld.%ld.%016" PRIx64 "@",
                static_cast<long long>(time(nullptr)), static_cast<long>(getpid()),
                random);
  return text + host + ">";
}

int send(const SendmailOptions &options) {
  const std::string domain = mailDomain();
  const uid_t uid = getuid();
  struct passwd *pw = getpwuid(uid);
  const std::string user = pw != nullptr ? pw->pw_name : "uid" + std::to_string(uid);
  const std::string own = user + "@" + domain;

  std::string sender = own;
  std::optional<std::string> warning;
  if (options.sender) {
    std::string asked = qualified(*options.sender, domain);
    // Checked whoever asks: the text goes into a header line either way.
    if (!usable(asked) && !asked.empty()) {
      fprintf(stderr, "sendmail: not an address: %s\n", options.sender->c_str());
      return EX_USAGE;
    }
    if (maySetSender(uid)) {
      sender = asked;
    } else if (asked != own) {
      warning = nodeName() + ": " + user + " set sender to " + asked + " using -f";
    }
  }

  std::string text;
  if (sendmailRead(STDIN_FILENO, options.dotEnds, &text) != 0) {
    perror("sendmail: reading the message");
    return EX_NOINPUT;
  }
  HeaderDefaults defaults;
  std::string name = options.fullName ? *options.fullName : "";
  if (!options.fullName && pw != nullptr && pw->pw_gecos != nullptr) {
    name = pw->pw_gecos;
    name = name.substr(0, name.find(','));
  }
  std::string fromAddress = sender.empty() ? own : sender;
  defaults.from =
      name.empty() ? fromAddress : displayName(name) + " <" + fromAddress + ">";
  defaults.date = headerDate(time(nullptr));
  defaults.messageId =
      messageId(nodeName() + (maildomain() != nullptr ? maildomain() : ""));
  defaults.warning = warning;
  Prepared prepared = sendmailPrepare(text, defaults);

  Submission submission;
  submission.helo = nodeName();
  submission.sender = sender;
  submission.text = prepared.text;
  std::vector<std::string> wanted = options.recipients;
  if (options.fromHeaders) {
    wanted.insert(wanted.end(), prepared.recipients.begin(), prepared.recipients.end());
  }
  for (const std::string &r : wanted) {
    std::string address = qualified(r, domain);
    if (address.empty()) continue;
    if (!usable(address)) {
      fprintf(stderr, "sendmail: not an address: %s\n", r.c_str());
      return EX_USAGE;
    }
    bool seen = false;
    for (const std::string &s : submission.recipients) seen = seen || s == address;
    if (!seen) submission.recipients.push_back(address);
  }
  if (submission.recipients.empty()) {
    fprintf(stderr, "sendmail: no recipients\n");
    return EX_USAGE;
  }
  return sendmailSubmit(sendmailDaemonAddress(getenv("BERTHD_LISTEN")), submission);
}

}  // namespace

int main(int argc, char **argv) {
  SendmailOptions options;
  std::string error;
  if (sendmailParse(argc, argv, &options, &error) != 0) {
    fprintf(stderr, "sendmail: %s\n", error.c_str());
    fprintf(stderr,
            "usage: sendmail [-t] [-i] [-f sender] [-F name] [-bm|-bp|-bi] "
            "[recipient ...]\n");
    return EX_USAGE;
  }
  switch (options.mode) {
    case SendmailMode::kList: {
      (void)checkConfig();  // the settings, without logging the file's faults
      char name[] = "mailq";
      char *args[] = {name, nullptr};
      return commandQueue("mailq", 1, args);
    }
    case SendmailMode::kAliases:
      // The aliases file is read at every delivery: there is nothing to build.
      return 0;
    case SendmailMode::kSend:
      break;
  }
  return send(options);
}
