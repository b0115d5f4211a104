// agent/lmtp.cpp — handing a message to an LMTP service.
//
// The socket is non-blocking; each step (the connection, a write, a reply)
// waits in poll for at most the wait, so a service that stops answering
// makes a deferral, never an agent that hangs. Replies are read a line at a
// time up to kLongestLine bytes (more is read and dropped), a multi-line
// reply to its last line. The session goes one command after the other: no
// pipelining is needed for one message.
#include "agent/lmtp.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "agent/mboxlock.h"
#include "platform/files/files.h"

namespace {

constexpr size_t kLongestLine = 4096;

struct Reply {
  int code = 0;      // 0: none came
  std::string text;  // its last line, or why none came
};

long long monotonicMillis() {
  struct timespec now;
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is ready for `events` or the deadline passes: 0, or -1
// with errno set (ETIMEDOUT at the deadline).
int waitFor(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - monotonicMillis();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n > 0) return 0;
  }
}

// A socket address for the service, resolved: 0, or -1 with *why.
int connectService(const std::string &service, long long deadline, std::string *why) {
  struct sockaddr_storage address = {};
  socklen_t length = 0;
  int family = AF_UNIX;
  if (!service.empty() && service[0] == '/') {
    auto *un = reinterpret_cast<struct sockaddr_un *>(&address);
    if (service.size() >= sizeof un->sun_path) {
      *why = "the socket's path is too long";
      return -1;
    }
    un->sun_family = AF_UNIX;
    memcpy(un->sun_path, service.c_str(), service.size() + 1);
    length = sizeof *un;
  } else {
    size_t colon = service.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == service.size()) {
      *why = "not a socket's path or host:port";
      return -1;
    }
    std::string host = service.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), service.substr(colon + 1).c_str(), &hints, &found);
    if (rc != 0) {
      *why = gai_strerror(rc);
      return -1;
    }
    memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    family = found->ai_family;
    freeaddrinfo(found);
  }
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *why = strerror(errno);
    return -1;
  }
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      *why = strerror(errno);
      return -1;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (waitFor(fd.get(), POLLOUT, deadline) != 0 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      *why = strerror(errno);
      return -1;
    }
    if (error != 0) {
      *why = strerror(error);
      return -1;
    }
  }
  return fd.release();
}

class Session {
 public:
  Session(int fd, int waitSeconds) : fd_(fd), waitMillis_(1000LL * waitSeconds) {}

  // Sends all of text: 0, or -1 with the cause in failure().
  int send(const std::string &text) {
    long long deadline = monotonicMillis() + waitMillis_;
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::send(fd_.get(), text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          waitFor(fd_.get(), POLLOUT, deadline) == 0) {
        continue;
      }
      return fail("sending: ");
    }
    return 0;
  }

  // Reads one whole reply; code 0 when none came.
  Reply reply() {
    long long deadline = monotonicMillis() + waitMillis_;
    Reply r;
    for (;;) {
      std::string line;
      if (readLine(deadline, &line) != 0) return Reply{0, failure_};
      bool coded = line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
                   isdigit(static_cast<unsigned char>(line[1])) &&
                   isdigit(static_cast<unsigned char>(line[2]));
      if (!coded) {
        failure_ = "a reply that is not one: " + printable(line);
        return Reply{0, failure_};
      }
      if (line.size() > 3 && line[3] == '-') continue;
      r.code = atoi(line.substr(0, 3).c_str());
      r.text = printable(line);
      return r;
    }
  }

  // A command and its reply.
  Reply command(const std::string &line) {
    if (send(line + "\r\n") != 0) return Reply{0, failure_};
    return reply();
  }

  const std::string &failure() const { return failure_; }

 private:
  int fail(const char *step) {
    failure_ =
        std::string(step) + (errno == ETIMEDOUT ? "no answer in time" : strerror(errno));
    return -1;
  }

  // One line without its CR LF, cut at kLongestLine.
  int readLine(long long deadline, std::string *line) {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line->assign(buffer_, 0, std::min(end, kLongestLine));
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buffer_.erase(0, end + 1);
        return 0;
      }
      if (buffer_.size() > kLongestLine) buffer_.erase(kLongestLine);
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        failure_ = "the service closed the connection";
        return -1;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          waitFor(fd_.get(), POLLIN, deadline) == 0) {
        continue;
      }
      return fail("reading: ");
    }
  }

  // A reply made fit for a log line: control characters as '?'.
  static std::string printable(const std::string &text) {
    std::string out = text;
    for (char &c : out) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
  }

  Fd fd_;
  long long waitMillis_;
  std::string buffer_;
  std::string failure_;
};

std::string nodeName() {
  struct utsname host;
  if (::uname(&host) != 0) return "localhost";
  return host.nodename;
}

// Whether a text may go into a command line as it is.
bool fitForCommand(const std::string &text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

LmtpFate fateOf(int code) {
  if (code >= 200 && code < 300) return LmtpFate::kDelivered;
  if (code >= 500 && code < 600) return LmtpFate::kUndeliverable;
  return LmtpFate::kDeferred;
}

// Sends the data file's text, dot-stuffed, and the closing dot.
int sendText(Session &session, const MboxMessage &message, std::string *why) {
  LmtpStuffer stuffer;
  auto shape = [&stuffer](const char *text, size_t length, std::string *into) {
    stuffer.feed(text, length, into);
  };
  auto finish = [&stuffer](std::string *into) { stuffer.finish(into); };
  auto sink = [&session](const std::string &text, std::string *cause) {
    if (session.send(text) == 0) return 0;
    *cause = session.failure();
    return -1;
  };
  return streamMessage(message, std::string(), shape, finish, sink, why);
}

}  // namespace

int lmtpWait() {
  // At most what a wait in milliseconds can hold.
  return secondsFromEnvironment("BERTHD_LMTP_WAIT", kDefaultLmtpWaitSeconds, 1,
                                INT_MAX / 1000);
}

void LmtpStuffer::feed(const char *text, size_t length, std::string *out) {
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (lineStart_ && c == '.') out->push_back('.');
    if (c == '\n') {
      out->append("\r\n");
    } else {
      out->push_back(c);
    }
    lineStart_ = c == '\n';
  }
}

void LmtpStuffer::finish(std::string *out) {
  if (!lineStart_) out->append("\r\n");
  out->append(".\r\n");
  lineStart_ = true;
}

std::vector<LmtpOutcome> lmtpDeliver(const std::string &service,
                                     const MboxMessage &message,
                                     const std::string &returnPath,
                                     const std::vector<std::string> &names,
                                     int waitSeconds) {
  std::vector<LmtpOutcome> outcomes(names.size());
  const std::string prefix = "LMTP " + service + ": ";
  auto all = [&](LmtpFate fate, const std::string &why, bool onlyOpen) {
    for (LmtpOutcome &o : outcomes) {
      if (onlyOpen && !o.detail.empty()) continue;
      o.fate = fate;
      o.detail = prefix + why;
    }
    return outcomes;
  };
  if (!fitForCommand(returnPath)) {
    return all(LmtpFate::kUndeliverable, "the sender cannot be written in MAIL", false);
  }
  std::string why;
  long long deadline = monotonicMillis() + 1000LL * waitSeconds;
  int fd = connectService(service, deadline, &why);
  if (fd < 0) return all(LmtpFate::kDeferred, why, false);
  Session session(fd, waitSeconds);
  Reply r = session.reply();
  if (r.code != 220) return all(LmtpFate::kDeferred, r.text, false);
  r = session.command("LHLO " + nodeName());
  if (r.code != 250) return all(LmtpFate::kDeferred, r.text, false);
  r = session.command("MAIL FROM:<" + returnPath + ">");
  if (r.code != 250)
    return all(r.code == 0 ? LmtpFate::kDeferred : fateOf(r.code), r.text, false);
  std::vector<size_t> accepted;
  for (size_t i = 0; i < names.size(); i++) {
    r = session.command("RCPT TO:<" + names[i] + ">");
    if (r.code == 0) return all(LmtpFate::kDeferred, r.text, true);
    if (r.code >= 200 && r.code < 300) {
      accepted.push_back(i);
      continue;
    }
    outcomes[i] = {
        fateOf(r.code) == LmtpFate::kDelivered ? LmtpFate::kDeferred : fateOf(r.code),
        prefix + r.text};
  }
  if (accepted.empty()) {
    (void)session.command("QUIT");  // every name has its reply already
    return outcomes;
  }
  r = session.command("DATA");
  if (r.code != 354) {
    LmtpFate fate =
        r.code >= 500 && r.code < 600 ? LmtpFate::kUndeliverable : LmtpFate::kDeferred;
    return all(fate, r.text, true);
  }
  if (sendText(session, message, &why) != 0) return all(LmtpFate::kDeferred, why, true);
  for (size_t i : accepted) {
    r = session.reply();
    if (r.code == 0) return all(LmtpFate::kDeferred, r.text, true);
    outcomes[i] = {fateOf(r.code), prefix + r.text};
  }
  (void)session.command("QUIT");  // the outcomes are known; the end is a courtesy
  return outcomes;
}
