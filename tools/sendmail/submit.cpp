// tools/sendmail/submit.cpp — handing a message to the running daemon.
//
// A blocking socket whose sends and receives (and the connection) time out
// after kSubmitWaitSeconds; replies are read a line at a time, a multi-line
// reply to its last line.
#include "tools/sendmail/submit.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files/files.h"

namespace {

// Hands one message to the mail daemon over SMTP and turns the outcome into a sysexits status.
// sendmailDaemonAddress picks host and port, connectDaemon opens the socket, and sendmailSubmit
// drives a Connection through greeting, HELO, MAIL, RCPT and DATA, reading each reply before the
// next step. A Reply code of 0 means that no reply came and -1 that the line was not SMTP;
// statusOf and the recipient loop rely on that split.
struct Reply {
  int code = 0;  // 0: none came
  std::string text;
};

// Works in lockstep: one command, then its whole reply. buffer_ keeps bytes received past the
// current line for the next read, and failure_ holds the text that reply() and command() return
// when the exchange breaks.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  bool send(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
      // send may take only part of the text, so at moves on by what was taken. MSG_NOSIGNAL makes
      // a closed peer an EPIPE error here instead of a SIGPIPE that would end the program.
      ssize_t n = ::send(fd_.get(), text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // With SO_SNDTIMEO set on a blocking socket, EAGAIN means that the wait ran out.
        failure_ = errno == EAGAIN ? "no answer in time" : strerror(errno);
        return false;
      }
      at += static_cast<size_t>(n);
    }
    return true;
  }

  Reply reply() {
    for (;;) {
      std::string line;
      if (!readLine(&line)) return Reply{0, failure_};
      if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
          !isdigit(static_cast<unsigned char>(line[1])) ||
          !isdigit(static_cast<unsigned char>(line[2]))) {
        failure_ = "not an SMTP reply: " + line;
        return Reply{-1, failure_};
      }
      // A dash after the code marks a line with more to follow: "250-one" is skipped, and "250
      // two" gives code 250 with that last line as the text.
      if (line.size() > 3 && line[3] == '-') continue;
      return Reply{atoi(line.substr(0, 3).c_str()), line};
    }
  }

  Reply command(const std::string &line) {
    if (!send(line + "\r\n")) return Reply{0, failure_};
    return reply();
  }

 private:
  bool readLine(std::string *line) {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line->assign(buffer_, 0, end);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        failure_ = "the daemon closed the connection";
        return false;
      }
      if (n < 0) {
        failure_ = errno == EAGAIN ? "no answer in time" : strerror(errno);
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      // Bounds the memory that a line without an end can take: past 65536 bytes only the last 4096
      // are kept, so such a line loses its start.
      if (buffer_.size() > 65536) buffer_.erase(0, buffer_.size() - 4096);
    }
  }

  Fd fd_;
  std::string buffer_;
  std::string failure_;
};

// Connects to the daemon: the descriptor, or -1 with *why.
int connectDaemon(const DaemonAddress &to, std::string *why) {
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name fails here instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo *found = nullptr;
  int rc = getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found);
  if (rc != 0) {
    *why = gai_strerror(rc);
    return -1;
  }
  struct timeval wait = {kSubmitWaitSeconds, 0};
  int fd = -1;
  // Tries the addresses in the order given until one connects. After a total failure *why tells of
  // the last attempt only.
  for (struct addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (s.get() < 0) {
      *why = strerror(errno);
      continue;
    }
    // The waits bound the connection too.
    (void)setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait,
                     sizeof wait);  // best effort
    (void)setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait,
                     sizeof wait);  // best effort
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) {
      fd = s.release();
    } else {
      *why = strerror(errno);
    }
  }
  freeaddrinfo(found);
  return fd;
}

// The text for DATA: CR LF line ends, a leading dot doubled, the final ".".
std::string stuffed(const std::string &text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  // The text starts at a line start, so a dot as its very first character is doubled too. ".a\nb"
  // becomes "..a\r\nb\r\n.\r\n".
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  // The final dot must stand on a line of its own, so an unfinished last line is ended first.
  if (!lineStart) out += "\r\n";
  return out + ".\r\n";
}

// Meant for a reply that was not the expected one: 550 gives EX_UNAVAILABLE, while 451, or an
// unexpected success code, gives EX_TEMPFAIL.
int statusOf(const Reply &r) {
  if (r.code < 0) return EX_PROTOCOL;
  if (r.code >= 500) return EX_UNAVAILABLE;
  return EX_TEMPFAIL;  // none, or a temporary failure
}

void complain(const std::string &text) {
  fprintf(stderr, "sendmail: %s\n", text.c_str());
}

}  // namespace

DaemonAddress sendmailDaemonAddress(const char *listen) {
  DaemonAddress to{"127.0.0.1", ""};
  std::string text = listen != nullptr ? listen : "";
  // The last colon splits off the port, as an IPv6 host has colons of its own.
  size_t colon = text.rfind(':');
  if (text.empty() || colon == std::string::npos) {
    struct servent *smtp = getservbyname("smtp", "tcp");
    to.port = std::to_string(smtp != nullptr ? ntohs(smtp->s_port) : 25);
    return to;
  }
  std::string host = text.substr(0, colon);
  to.port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A wildcard is an address to listen on, not one to connect to, so it becomes loopback: "*:2525"
  // keeps the default host and takes port 2525.
  if (host == "::" || host == "[::]") {
    to.host = "::1";
  } else if (!host.empty() && host != "0.0.0.0" && host != "*") {
    to.host = host;
  }
  return to;
}

int sendmailSubmit(const DaemonAddress &to, const Submission &submission) {
  std::string why;
  int fd = connectDaemon(to, &why);
  const std::string where = to.host + " port " + to.port;
  if (fd < 0) {
    complain("the mail daemon is not running at " + where + " (" + why +
             "); the message was not sent, try again later");
    return EX_TEMPFAIL;
  }
  Connection c(fd);
  // In SMTP the server speaks first, so the greeting is read before any command goes out.
  Reply r = c.reply();
  if (r.code != 220) {
    complain("the mail daemon at " + where + " did not greet: " + r.text);
    return statusOf(r);
  }
  r = c.command("HELO " + submission.helo);
  if (r.code != 250) {
    complain("HELO: " + r.text);
    return statusOf(r);
  }
  // An empty sender gives "MAIL FROM:<>", the null return path.
  r = c.command("MAIL FROM:<" + submission.sender + ">");
  if (r.code != 250) {
    complain("sender <" + submission.sender + ">: " + r.text);
    return statusOf(r);
  }
  int status = 0;
  size_t accepted = 0;
  for (const std::string &rcpt : submission.recipients) {
    r = c.command("RCPT TO:<" + rcpt + ">");
    if (r.code == 250 || r.code == 251) {
      accepted++;
      continue;
    }
    complain("recipient <" + rcpt + ">: " + r.text);
    // Without a usable reply the session ends before DATA, so recipients accepted earlier get
    // nothing either.
    if (r.code <= 0) return statusOf(r);
    int refused = r.code >= 500 ? EX_NOUSER : EX_TEMPFAIL;
    // A temporary refusal outranks a permanent one in either order: 550 and 451 together give
    // EX_TEMPFAIL.
    if (status == 0 || refused == EX_TEMPFAIL) status = refused;
  }
  if (accepted == 0) {
    (void)c.command("QUIT");  // nothing to send; the end is a courtesy
    return status;
  }
  r = c.command("DATA");
  if (r.code != 354) {
    complain("DATA: " + r.text);
    return statusOf(r);
  }
  if (!c.send(stuffed(submission.text))) {
    complain("sending the message: the connection failed");
    return EX_TEMPFAIL;
  }
  r = c.reply();
  if (r.code != 250) {
    complain("the message: " + r.text);
    return statusOf(r);
  }
  (void)c.command("QUIT");  // the message is queued; the end is a courtesy
  // Not zero when some recipient was refused, even though the message was accepted for the others:
  // one 250 and one 550 return EX_NOUSER.
  return status;
}
