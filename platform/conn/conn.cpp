// platform/conn/conn.cpp — the connection service, on standalone Asio.
//
// Owns: the io_context and everything that runs on it — the listeners, one
// record (Conn) per accepted connection, the signal pipe and posted work.
//
// One thread. connMainLoop() runs the io_context on the caller's thread, so
// every callback into the program (new connection, received bytes, free,
// signal handlers, posted work) runs there, one at a time. Only connPost and
// connStop may be called from other threads.
//
// Reading. An idle connection holds no read buffer: the service waits for
// readability (socket.async_wait), then does one non-blocking read_some into
// a single loop-wide buffer of 64 KiB plus a byte for the NUL, and hands that
// chunk to the read callback. A read is tried first and a wait started only
// when it finds the socket empty; after a chunk the next read is posted, so
// a busy peer cannot starve the others. Reading stops
// while the connection is held (connHold), once its end has begun, and while
// more than 256 KiB of its output wait to be written (back-pressure).
//
// Draining. The program may stop working through a chunk while that much
// output waits (connOutputFull tells it so, and records that it stopped):
// the connection is then not read until the output has drained to the mark
// and the program has been given the drain call, a read callback with an
// empty chunk, in which it goes on where it stopped; it may stop again. The
// drain call counts as no activity of the peer. An end that the program asked
// for meanwhile waits for it, as the work that asked goes on in it.
//
// Writing. connSend appends to the connection's `output` string and posts a
// flush; the flush runs after the current callback has returned, so all the
// pieces sent during one callback leave in one async_write. Pieces sent while
// a write is in progress are gathered for the next one. Asio sends with
// MSG_NOSIGNAL, so a peer that has gone gives an error, never SIGPIPE.
//
// Ending and free ordering. A connection's life is one state (Life) that
// only moves forward. The free callback is made exactly once per connection
// that has a session, and only from the loop itself: never from inside a
// service function, never while a read callback for the connection runs,
// never while the connection is held. connTerminate (and the peer's end of
// input) only marks the record. What the piece of the program's work that
// asked for the end still sends goes out (the lines of a chunk after QUIT
// are answered, also when they waited for a message to be put on disk or
// for the output to drain); sends after that work has returned are
// dropped. The pending output is written first, then the sending side is
// shut down and the session freed; the end also waits while the connection
// is held, for the program still owes it a reply. The socket then lingers, discarding
// input, until the peer closes or two seconds pass, so that a peer still sending does not
// make the kernel reset the connection and throw away the last reply (not while
// descriptors are short: a lingering socket would eat into the reserve). A
// read or write error closes at once.
//
// Lifetime. ConnHandle is the address of the Conn. The record is kept alive
// by shared_ptrs: one in the table of live connections (until its free
// callback), one in every pending async operation and posted step. A handle
// that is no longer in the table is ignored by every function.
//
// Signals. Every signal the program catches has one handler (onSignal),
// installed with SA_SIGINFO. It writes the signal's number, one byte, to a
// non-blocking pipe, and the loop reads the pipe and calls the program's
// function between two callbacks: writing to a pipe is async-signal-safe and
// the handler may run on any thread, since a signal sent to the process goes
// to whichever thread does not hold it. The one exception is a signal given
// to connOnFault that the running instruction raised: that one cannot wait
// for the loop (the instruction would run again as soon as the handler
// returned), so its fault function is called inside the handler. Whether a
// signal was raised by an instruction is what the system tells in si_code:
// above 0 for a fault, 0 or below when kill, tgkill, raise or sigqueue sent it.
//
// Descriptors. connInit raises the soft descriptor limit to the hard one.
// Listening and accepted sockets are close-on-exec, so that the delivery
// agents the program starts never hold a client's connection open. The
// program is told (connDescriptorsShort) when a new connection would eat
// into a reserve of descriptors kept for its files, so that it can refuse
// the client rather than fail a delivery. When accept runs out of
// descriptors all the same (or of kernel memory), the listener says so once,
// stops accepting and tries again after 100 ms, or as soon as a
// connection's socket is closed.
#include "platform/conn/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "containers/text.h"
#include "platform/clock/clock.h"
#include "platform/conn/conn_probe.h"

namespace {

using asio::ip::tcp;

constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kOutputHighWater = 256 * 1024;
// A string that has grown past this gives its memory back once it is empty.
constexpr size_t kKeepCapacity = 4096;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long an end the program asked for may wait for its output to be
// written: a peer that never reads would otherwise keep its connection, and
// its descriptor, for ever.
constexpr auto kEndWriteLimit = std::chrono::seconds(60);
// Descriptors kept for everything but the connections themselves: the
// listeners, the loop's own, the log, the queue run, the group commit's
// directories.
constexpr rlim_t kDescriptorReserve = 64;
// What one connection may hold at once: its socket, its message's data file
// and, while that message is put on disk, its control file.
constexpr rlim_t kDescriptorsPerConnection = 3;

struct Listener {
  explicit Listener(asio::io_context &io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // out of descriptors: when to try again
  ConnNewFunc newFunc = nullptr;
  ConnReadFunc readFunc = nullptr;
  ConnFreeFunc freeFunc = nullptr;
  bool accepting = false;  // an async_accept is outstanding
  bool paused = false;     // accept ran out of resources; logged once
};

// Where a connection is in its life. It only moves down this list, though
// it may skip states (an error ends an open connection at once).
enum class Life {
  open,       // read, and written
  peerEnded,  // the peer's input has ended: not read; sends still go out
  quitting,   // connTerminate was called: not read; what the program's work
              // that called it sends still goes out
  draining,   // that work has returned: later sends are dropped
  ended,      // over for the program: the sending side is shut (the socket
              // may linger, discarding input) or the socket is closed; the
              // free callback is due
  released,   // the free callback has been made (or none is due)
};

struct Conn {
  Conn(tcp::socket s, Listener *l) : socket(std::move(s)), listener(l) {}
  tcp::socket socket;
  Listener *listener;
  void *session = nullptr;
  char machine[64] = "";  // an IPv6 address with a scope name fits
  char detail[8] = "";
  PeerInfo peer{machine, detail};
  std::string output;   // sent by the program, not yet given to a write
  std::string writing;  // the write in progress
  std::unique_ptr<asio::steady_timer> linger;    // only once the end lingers
  std::unique_ptr<asio::steady_timer> endLimit;  // only once an end is asked for
  time_t lastActivity = 0;
  Life life = Life::open;
  // Work in flight and the program's hold, apart from the life: any of
  // them may be set in most states.
  bool readArmed = false;   // a read step is posted or a wait outstanding
  bool kickPosted = false;  // a flush-and-settle step is posted
  bool writeActive = false;
  bool inCallback = false;  // the new or read callback is running
  bool held = false;
  bool drainWanted = false;  // the program stopped for the output to drain
  bool drainPosted = false;  // the drain call is posted
};

using ConnPtr = std::shared_ptr<Conn>;

struct Service {
  asio::io_context io{1};
  // Keeps run() going while nothing is pending, until connStop().
  asio::executor_work_guard<asio::io_context::executor_type> idle{io.get_executor()};
  // Signals reach the loop as bytes on a pipe (see onSignal).
  std::unique_ptr<asio::posix::stream_descriptor> signalReader;
  unsigned char signalByte = 0;
  std::unordered_map<Conn *, ConnPtr> live;
  size_t lingering = 0;  // ended sockets still open, discarding input
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<char[]> readBuffer{new char[kReadBufferSize + 1]};
  int traceLevel = 0;
  ConnLogFunc log = nullptr;
  std::chrono::milliseconds endWriteLimit = kEndWriteLimit;
};

// The service lives as long as the process: it is never destroyed, so no
// handler or signal can meet a half-torn-down io_context at exit.
Service &svc() {
  static Service *service = new Service;
  return *service;
}

// Writes one of the service's own traces on standard error (level above 0).
__attribute__((format(printf, 1, 2))) void trace(const char *format, ...) {
  if (svc().traceLevel <= 0) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);  // bounded; a longer text is cut
  va_end(args);
  fprintf(stderr, "conn: %s\n", line);
}

// Gives a message of the service to the program's log function (standard
// error when none is set), and traces it.
__attribute__((format(printf, 1, 2))) void report(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);  // bounded; a longer text is cut
  va_end(args);
  trace("%s", text);
  if (svc().log) {
    svc().log(text);
  } else if (svc().traceLevel <= 0) {
    fprintf(stderr, "conn: %s\n", text);
  }
}

ConnPtr find(ConnHandle handle) {
  auto it = svc().live.find(static_cast<Conn *>(handle));
  return it == svc().live.end() ? nullptr : it->second;
}

void clearBuffer(std::string &s) {
  if (s.capacity() > kKeepCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

void setCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  // A failure leaves the descriptor inheritable, which costs nothing here.
  if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void startAccept(Listener *l);
void readStep(const ConnPtr &c);

void resumeAccepting() {
  for (auto &l : svc().listeners) {
    if (!l->paused) continue;
    l->retry.cancel();
    startAccept(l.get());
  }
}

void closeSocket(const ConnPtr &c) {
  if (c->linger) c->linger->cancel();
  if (c->endLimit) c->endLimit->cancel();
  if (!c->socket.is_open()) return;
  if (c->linger) svc().lingering--;
  asio::error_code ignored;  // close of a socket cannot usefully fail here
  c->socket.close(ignored);
  resumeAccepting();
}

size_t pending(const Conn &c) { return c.output.size() + c.writing.size(); }

bool wantsInput(const Conn &c) {
  return c.life == Life::open && !c.held && !c.drainWanted &&
         pending(c) <= kOutputHighWater;
}

// The program waits for the drain call, and the output has drained.
bool drainDue(const Conn &c) {
  return c.drainWanted && !c.held && c.life < Life::draining &&
         pending(c) <= kOutputHighWater;
}

// Ended, with the socket still open: what arrives is read and discarded.
bool lingering(const Conn &c) { return c.life >= Life::ended && c.socket.is_open(); }

bool endRequested(const Conn &c) {
  return c.life == Life::peerEnded || c.life == Life::quitting ||
         c.life == Life::draining;
}

// The piece of the program's work that asked for the end has returned, and
// does not go on in a drain call.
void workDone(Conn &c) {
  if (c.life == Life::quitting && !c.drainWanted) c.life = Life::draining;
}

void drainStep(const ConnPtr &c);

// Schedules the drain call when it is due, else a read step, unless one is
// already on its way.
void armRead(const ConnPtr &c) {
  if (drainDue(*c) && !c->drainPosted) {
    c->drainPosted = true;
    asio::post(svc().io, [c] {
      c->drainPosted = false;
      drainStep(c);
    });
  }
  if (c->readArmed || !(lingering(*c) || wantsInput(*c))) return;
  c->readArmed = true;
  asio::post(svc().io, [c] {
    c->readArmed = false;
    readStep(c);
  });
}

void waitReadable(const ConnPtr &c) {
  c->readArmed = true;
  c->socket.async_wait(tcp::socket::wait_read, [c](const asio::error_code &ec) {
    c->readArmed = false;
    if (ec == asio::error::operation_aborted) return;
    readStep(c);
  });
}

// True when the descriptor limit leaves no room for this connection beside
// the reserve: the connections (live ones, and ended ones whose sockets
// linger) are more than the limit allows, or its own descriptor lies in the
// reserve. Descriptors come lowest first, so one that high means that every
// one below it is taken, whatever the counts say.
bool shortOfDescriptors(Conn &c) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return false;
  if (limit.rlim_cur <= kDescriptorReserve) return true;
  rlim_t usable = limit.rlim_cur - kDescriptorReserve;
  if (svc().live.size() + svc().lingering > usable / kDescriptorsPerConnection)
    return true;
  return c.socket.is_open() && static_cast<rlim_t>(c.socket.native_handle()) >= usable;
}

// Ends the connection for the program: no more reads, sends or callbacks
// but free. A graceful end (the output has been written) shuts the sending
// side and lingers, unless descriptors are short, when a lingering socket
// would eat into the reserve; otherwise the socket is closed at once.
void endSocket(const ConnPtr &c, bool graceful) {
  if (c->life >= Life::ended) return;
  bool linger = graceful && c->life != Life::peerEnded && !shortOfDescriptors(*c);
  c->life = Life::ended;
  clearBuffer(c->output);
  if (linger) {
    asio::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      svc().lingering++;
      c->linger = std::make_unique<asio::steady_timer>(svc().io, kLingerTime);
      c->linger->async_wait([c](const asio::error_code &e) {
        if (!e) closeSocket(c);
      });
      armRead(c);
      return;
    }
  }
  closeSocket(c);
}

// Ends the connection once its end has come, its output is written and it
// is not held, and makes the free callback once, when nothing of the
// program is running for it and it is not held.
void settle(const ConnPtr &c) {
  if (endRequested(*c) && c->output.empty() && !c->writeActive && !c->held &&
      !c->drainWanted) {
    endSocket(c, true);
  }
  if (c->life != Life::ended || c->held || c->inCallback) return;
  c->life = Life::released;
  ConnPtr keep = c;  // the table's reference goes now
  svc().live.erase(c.get());
  trace("closed %s.%s", c->machine, c->detail);
  if (c->session && c->listener->freeFunc) c->listener->freeFunc(c->session);
}

void startWrite(const ConnPtr &c) {
  if (c->writeActive || c->life >= Life::ended || c->output.empty()) return;
  c->writing.swap(c->output);
  c->writeActive = true;
  asio::async_write(
      c->socket, asio::buffer(c->writing), [c](const asio::error_code &ec, size_t) {
        c->writeActive = false;
        clearBuffer(c->writing);
        if (ec) {
          if (c->life < Life::ended) {
            trace("%s.%s: write failed: %s", c->machine, c->detail, ec.message().c_str());
            endSocket(c, false);
          }
        } else {
          startWrite(c);
          armRead(c);
        }
        settle(c);
      });
}

// Posts a step that flushes the output, resumes reading and settles the
// connection's end; service functions use it so that they never write, free
// or call back synchronously. The step runs after the work that posted it
// has returned.
void kick(const ConnPtr &c) {
  if (c->kickPosted) return;
  c->kickPosted = true;
  asio::post(svc().io, [c] {
    c->kickPosted = false;
    workDone(*c);
    startWrite(c);
    armRead(c);
    settle(c);
  });
}

// Hands a chunk (empty for the drain call) to the read callback, then reads
// on and settles the connection's end. The free callback cannot come while
// the callback runs: settle makes it only after inCallback is cleared.
void callRead(const ConnPtr &c, char *chunk, int length) {
  if (c->listener->readFunc) {
    c->inCallback = true;
    c->listener->readFunc(c.get(), c->session, chunk, length);
    c->inCallback = false;
    workDone(*c);
  }
  armRead(c);
  settle(c);
}

// One non-blocking read, then the read callback with the chunk.
void readStep(const ConnPtr &c) {
  if (!c->socket.is_open() || !(lingering(*c) || wantsInput(*c))) return;
  char *buf = svc().readBuffer.get();
  asio::error_code ec;
  size_t n = c->socket.read_some(asio::buffer(buf, kReadBufferSize), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::interrupted) {
    waitReadable(c);
    return;
  }
  if (lingering(*c)) {  // discarding what arrives after the end
    if (ec) {
      closeSocket(c);
    } else {
      armRead(c);
    }
    return;
  }
  if (ec == asio::error::eof) {
    c->life = Life::peerEnded;
    settle(c);
    return;
  }
  if (ec) {
    trace("%s.%s: read failed: %s", c->machine, c->detail, ec.message().c_str());
    endSocket(c, false);
    settle(c);
    return;
  }
  c->lastActivity = clockNow();
  buf[n] = '\0';
  callRead(c, buf, static_cast<int>(n));
}

// The read callback with an empty chunk, for a program that stopped while
// the output was full; it may stop again.
void drainStep(const ConnPtr &c) {
  if (!drainDue(*c)) return;
  c->drainWanted = false;
  char empty[1] = "";
  callRead(c, empty, 0);
}

bool outOfResources(const asio::error_code &ec) {
  if (ec.category() != asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Fills in the peer's numeric address (an IPv4 peer on a dual-stack socket
// shown as plain IPv4) and port.
void describePeer(Conn &c, const tcp::endpoint &ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  formatBounded(c.machine, sizeof c.machine, "%s", a.to_string().c_str());
  formatBounded(c.detail, sizeof c.detail, "%u", unsigned{ep.port()});
}

void acceptConnection(Listener *l, tcp::socket socket) {
  asio::error_code ec;
  tcp::endpoint ep = socket.remote_endpoint(ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {  // the peer went before we looked at it
    trace("accepted connection unusable: %s", ec.message().c_str());
    socket.close(ec);
    return;
  }
  setCloseOnExec(socket.native_handle());
  auto c = std::make_shared<Conn>(std::move(socket), l);
  describePeer(*c, ep);
  c->lastActivity = clockNow();
  svc().live[c.get()] = c;
  trace("accepted %s.%s (%p)", c->machine, c->detail, static_cast<void *>(c.get()));
  void *session = nullptr;
  if (l->newFunc) {
    c->inCallback = true;
    session = l->newFunc(c.get(), nullptr, &c->peer);
    c->inCallback = false;
    workDone(*c);
  }
  if (!session) {
    // Refused: whatever the callback sent still goes out, then the end;
    // there is no session to free, and the service no longer knows it.
    trace("refused %s.%s", c->machine, c->detail);
    c->life = Life::draining;
    svc().live.erase(c.get());
    kick(c);
    return;
  }
  c->session = session;
  armRead(c);
  kick(c);
}

void onAccept(Listener *l, const asio::error_code &ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec && outOfResources(ec)) {
    if (!l->paused) {
      report("accept failed: %s; accepting again when resources are free",
             ec.message().c_str());
    }
    l->paused = true;
    l->retry.expires_after(kAcceptRetry);
    l->retry.async_wait([l](const asio::error_code &e) {
      if (!e) startAccept(l);
    });
    return;
  }
  if (ec) {
    report("accept failed: %s", ec.message().c_str());
  } else {
    if (l->paused) trace("accepting again");
    l->paused = false;
    acceptConnection(l, std::move(socket));
  }
  startAccept(l);
}

void startAccept(Listener *l) {
  if (l->accepting || !l->acceptor.is_open()) return;
  l->accepting = true;
  l->acceptor.async_accept([l](const asio::error_code &ec, tcp::socket socket) {
    l->accepting = false;
    onAccept(l, ec, std::move(socket));
  });
}

// Opens, binds and listens; an unspecified IPv6 address also takes IPv4.
bool openAcceptor(tcp::acceptor &a, const tcp::endpoint &ep, int backlog,
                  asio::error_code &ec) {
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    setCloseOnExec(a.native_handle());
    a.bind(ep, ec);
  }
  // The backlog asked for is a floor: a burst of clients larger than a small
  // queue would otherwise be dropped by the kernel before they are accepted.
  int queue = std::max(backlog, int{tcp::socket::max_listen_connections});
  if (!ec) a.listen(queue, ec);
  if (ec) {
    asio::error_code ignored;  // closing what failed to open
    a.close(ignored);
    return false;
  }
  return true;
}

// Reads "host:port" or "[v6host]:port"; the host must be a numeric address.
bool parseListen(const std::string &text, tcp::endpoint &ep) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long number = strtoul(port.c_str(), nullptr, 10);
  if (number > 65535) return false;
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return false;
  ep = tcp::endpoint(address, static_cast<unsigned short>(number));
  return true;
}

}  // namespace

int connInit(int traceLevel) {
  svc().traceLevel = traceLevel;
  // As many connections as the host allows this process; a failure leaves
  // the soft limit as it was, which connDescriptorsShort accounts for.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      trace("descriptor limit stays at %llu: %s", static_cast<unsigned long long>(was),
            strerror(errno));
    }
  }
  return 0;
}

int connSetLogFunc(ConnLogFunc log) {
  svc().log = log;
  return 0;
}

void *connNewListener(const char *service, int backlog, ConnNewFunc newFunc,
                      ConnReadFunc readFunc, ConnFreeFunc freeFunc, void *) {
  auto l = std::make_unique<Listener>(svc().io);
  l->newFunc = newFunc;
  l->readFunc = readFunc;
  l->freeFunc = freeFunc;
  asio::error_code ec;
  const char *where = getenv("BERTHD_LISTEN");
  if (where && *where) {
    tcp::endpoint ep;
    if (!parseListen(where, ep)) {
      report("BERTHD_LISTEN %s is not a numeric host:port", where);
      return nullptr;
    }
    if (!openAcceptor(l->acceptor, ep, backlog, ec)) {
      report("cannot listen on %s: %s", where, ec.message().c_str());
      return nullptr;
    }
  } else {
    const servent *entry = service ? getservbyname(service, "tcp") : nullptr;
    if (!entry) {
      report("no tcp port for service %s", service ? service : "(none)");
      return nullptr;
    }
    auto port = static_cast<unsigned short>(ntohs(entry->s_port));
    if (!openAcceptor(l->acceptor, tcp::endpoint(tcp::v6(), port), backlog, ec) &&
        !openAcceptor(l->acceptor, tcp::endpoint(tcp::v4(), port), backlog, ec)) {
      report("cannot listen on port %u: %s", unsigned{port}, ec.message().c_str());
      return nullptr;
    }
  }
  Listener *listener = l.get();
  svc().listeners.push_back(std::move(l));
  trace("listening on port %u", unsigned{listener->acceptor.local_endpoint(ec).port()});
  startAccept(listener);
  return listener;
}

int connSend(ConnHandle conn, const char *text) {
  ConnPtr c = find(conn);
  if (!c || !text || c->life >= Life::draining) return -1;
  try {
    c->output.append(text);
  } catch (const std::bad_alloc &) {
    trace("%s.%s: no memory for output", c->machine, c->detail);
    return -1;
  }
  kick(c);
  return 0;
}

int connTerminate(ConnHandle conn) {
  ConnPtr c = find(conn);
  if (!c) return -1;
  // The work that asks for the end (a read callback, or posted work going on
  // with lines that waited) may still answer the lines that follow; only
  // sends after it has returned are dropped.
  if (c->life == Life::open || c->life == Life::peerEnded) c->life = Life::quitting;
  if (!c->endLimit) {
    c->endLimit = std::make_unique<asio::steady_timer>(svc().io, svc().endWriteLimit);
    c->endLimit->async_wait([c](const asio::error_code &e) {
      if (e || c->life >= Life::ended) return;
      trace("%s.%s: output not taken in time, closing", c->machine, c->detail);
      endSocket(c, false);
      settle(c);
    });
  }
  kick(c);
  return 0;
}

int connMainLoop() {
  svc().io.run();
  svc().io.restart();  // so that a later call runs again
  return 0;
}

void connStop() { svc().io.stop(); }

namespace {

// What the program gave for one signal: the function the loop calls, and
// the one onSignal calls for a fault.
struct SignalFuncs {
  ConnSignalFunc handler;
  ConnSignalFunc onFault;
};

// Written before a handler is installed, read by onSignal (and the
// handlers by the loop).
int signalPipeIn = -1;
SignalFuncs signalFuncs[NSIG] = {};

// The one handler of every caught signal. A signal that the running
// instruction raised (si_code above 0, the system's own report of a fault)
// goes to its fault function when it has one; every other arrival is one
// byte, the signal's number, written to the pipe that the loop reads.
void onSignal(int signo, siginfo_t *info, void *) {
  ConnSignalFunc onFault = signalFuncs[signo].onFault;
  if (onFault != nullptr && info != nullptr && info->si_code > 0) {
    onFault(signo);
    // It should not have returned: the instruction would run again and
    // come back here. Let it meet the signal's default action instead.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    (void)sigaction(signo, &fallback, nullptr);
    return;
  }
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signo);
  // A full pipe already holds thousands of signals not yet handled: this
  // one is dropped, as the system drops a signal of a kind already pending.
  (void)!write(signalPipeIn, &number, 1);
  errno = saved;
}

void readSignal() {
  svc().signalReader->async_read_some(
      asio::buffer(&svc().signalByte, 1), [](const asio::error_code &ec, size_t length) {
        if (ec) {
          trace("signal pipe: %s", ec.message().c_str());
          return;
        }
        unsigned char signo = svc().signalByte;
        if (length == 1 && signo < NSIG && signalFuncs[signo].handler)
          signalFuncs[signo].handler(signo);
        readSignal();
      });
}

// The pipe from the signal handler to the loop, made at the first use.
bool openSignalPipe() {
  if (signalPipeIn >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    trace("signal pipe: %s", strerror(errno));
    return false;
  }
  svc().signalReader = std::make_unique<asio::posix::stream_descriptor>(svc().io, fds[0]);
  signalPipeIn = fds[1];
  readSignal();
  return true;
}

int catchSignal(int signo, ConnSignalFunc handler, ConnSignalFunc onFault) {
  if (signo <= 0 || signo >= NSIG || !openSignalPipe()) return -1;
  signalFuncs[signo] = {handler, onFault};
  struct sigaction action = {};
  action.sa_sigaction = onSignal;
  // Every other signal is held while the handler runs; restarting the
  // system calls it interrupts keeps them from failing with EINTR in the
  // middle of the program's work.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  if (sigaction(signo, &action, nullptr) != 0) {
    trace("signal %d cannot be caught: %s", signo, strerror(errno));
    signalFuncs[signo] = {};
    return -1;
  }
  return 0;
}

}  // namespace

int connOnSignal(int signo, ConnSignalFunc handler) {
  return catchSignal(signo, handler, nullptr);
}

int connOnFault(int signo, ConnSignalFunc handler, ConnSignalFunc onFault) {
  return catchSignal(signo, handler, onFault);
}

void connPost(void (*fn)(void *arg), void *arg) {
  asio::post(svc().io, [fn, arg] { fn(arg); });
}

void connHold(ConnHandle conn, int hold) {
  ConnPtr c = find(conn);
  if (!c) return;
  c->held = hold != 0;
  if (!c->held) kick(c);
}

int connOutputFull(ConnHandle conn) {
  ConnPtr c = find(conn);
  if (!c || pending(*c) <= kOutputHighWater) return 0;
  if (c->life < Life::draining) c->drainWanted = true;
  return 1;
}

time_t connLastActivity(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c ? c->lastActivity : 0;
}

size_t connPendingOutput(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c ? pending(*c) : 0;
}

int connDescriptorsShort(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c && shortOfDescriptors(*c) ? 1 : 0;
}

size_t connLiveCount() { return svc().live.size(); }

void connSetEndWriteLimit(int milliseconds) {
  svc().endWriteLimit = std::chrono::milliseconds(milliseconds);
}

// No TLS transport yet: STARTTLS is never offered.
void connSetTls(TlsContext *) {}
int connTlsAvailable() { return 0; }
int connStartTls(ConnHandle) { return -1; }
const char *connTlsVersion(ConnHandle) { return nullptr; }
const char *connTlsCipher(ConnHandle) { return nullptr; }
