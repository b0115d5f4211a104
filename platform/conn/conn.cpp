// platform/conn/conn.cpp — the connection service, on standalone Asio.
//
// Owns: the event loops (one io_context and thread each) and everything that
// runs on them — the listeners (loop 0), one record (Conn) per accepted
// connection (its loop's), the signal pipe (loop 0) and posted work.
//
// Loops. Loop 0 runs on the thread that calls connMainLoop(), the others on
// threads started there with every signal blocked. Each loop has its own
// table of live connections, read buffer and list of connections to settle;
// nothing of one loop is touched by another thread. Loop 0 accepts every
// connection and hands it to the loop that serves the fewest (the lowest
// on a tie: a lone client stays on loop 0 and crosses no thread), so that
// clients from one address spread as well as clients from many; the socket
// is accepted with accept4 already non-blocking and close-on-exec, and the
// peer's address comes with it. What is counted across loops (live and
// lingering connections, for the descriptor reserve, and each loop's
// connections served) is atomic.
//
// One piece of work at a time per loop. Every callback into the program
// (new connection, received bytes, free, signal handlers, posted work) runs
// inside runWork, which afterwards settles each connection that the work
// touched: its output is written, its reading resumed, its end made. So a
// reply goes out right after the work that sent it, with no further trip
// through the loop, and the replies to every line of a chunk leave in one
// send. Service functions called outside any work (a test's thread before
// the loop runs) post that settle pass instead.
//
// Reading. An idle connection holds no read buffer of its own beyond 256
// bytes: a plain connection waits for input by reading into those
// (async_read_some, which after a read that emptied the socket waits for
// the next edge without re-arming the socket, as a wait alone would at each
// chunk); a TLS connection waits for readability (socket.async_wait). Then
// the service reads on, non-blocking, into the loop's buffer of 64 KiB plus
// a byte for the NUL, and hands that chunk to the read callback. After a
// chunk it waits again (which reports at once when more is there), so a
// busy peer cannot starve the others. Reading stops while the connection is
// held (connHold), once its end has begun, and while more than 256 KiB of
// its output wait to be written (back-pressure).
//
// Draining. The program may stop working through a chunk while that much
// output waits (connOutputFull tells it so, and records that it stopped):
// the connection is then not read until the output has drained to the mark
// and the program has been given the drain call, a read callback with an
// empty chunk, in which it goes on where it stopped; it may stop again. The
// drain call counts as no activity of the peer. An end that the program asked
// for meanwhile waits for it, as the work that asked goes on in it.
//
// Writing. connSend appends to the connection's `output` string; the settle
// pass after the work writes it with one send. What the socket does not take
// waits for writability and goes on from there; pieces sent meanwhile are
// gathered for the next send. Sends use MSG_NOSIGNAL, so a peer that has gone
// gives an error, never SIGPIPE.
//
// Transport. The reads, writes and the shutdown of the sending side of a
// connection go through its Transport (plain socket calls, or its TLS
// stream); a transport that must wait reports which readiness it waits for,
// so an encrypted stream that needs to write in order to read fits the same
// calls.
//
// TLS (STARTTLS). connStartTls marks the connection; nothing more is read
// from it in the clear. Once the reply before it (the 220) has been
// written, the connection gets a TLS stream over its socket (OpenSSL on the
// non-blocking descriptor, platform/tls) and the handshake runs, at most 60
// seconds; whatever the client sent meanwhile in the clear is handshake
// input to TLS, never a command. A handshake that fails or times out ends
// the connection and is reported with the peer and the cause; one that
// succeeds is reported with its version and cipher, and from then on the
// TLS transport carries the connection: every read callback, limit and
// timeout is the same as in the clear. The stream keeps no buffers while
// idle.
//
// Ending and free ordering. A connection's life is one state (Life) that
// only moves forward. The free callback is made exactly once per connection
// that has a session, and only from its loop: never from inside a service
// function, never while a read callback for the connection runs, never
// while the connection is held. connTerminate (and the peer's end of input)
// only marks the record. What the piece of the program's work that asked for
// the end still sends goes out (the lines of a chunk after QUIT are
// answered, also when they waited for a message to be put on disk or for the
// output to drain); sends after that work has returned are dropped. The
// pending output is written first, then the sending side is shut down and
// the session freed; the end also waits while the connection is held, for
// the program still owes it a reply. The socket then lingers, discarding
// input, until the peer closes or two seconds pass, so that a peer still
// sending does not make the kernel reset the connection and throw away the
// last reply (not while descriptors are short: a lingering socket would eat
// into the reserve). A read or write error closes at once.
//
// Lifetime. ConnHandle is the address of the Conn. The record is kept alive
// by shared_ptrs: one in its loop's table of live connections (until its
// free callback), one in every pending async operation and posted step. A
// handle that is not in the calling loop's table is ignored by every
// function.
//
// Signals. Every signal the program catches has one handler (onSignal),
// installed with SA_SIGINFO. It writes the signal's number, one byte, to a
// non-blocking pipe, and loop 0 reads the pipe and calls the program's
// function between two callbacks: writing to a pipe is async-signal-safe and
// the handler may run on any thread, since a signal sent to the process goes
// to whichever thread does not hold it. The one exception is a signal given
// to connOnFault that the running instruction raised: that one cannot wait
// for the loop (the instruction would run again as soon as the handler
// returned), so its fault function is called inside the handler. Whether a
// signal was raised by an instruction is what the system tells in si_code:
// above 0 for a fault, 0 or below when kill, tgkill, raise or sigqueue sent it.
//
// Descriptors. connInit raises the soft descriptor limit to the hard one
// and keeps the result: the limit is read once. Listening and accepted
// sockets are close-on-exec, so that the delivery agents the program starts
// never hold a client's connection open. The program is told
// (connDescriptorsShort) when a new connection would eat into a reserve of
// descriptors kept for its files, so that it can refuse the client rather
// than fail a delivery. When accept runs out of descriptors all the same (or
// of kernel memory), the listener says so once, stops accepting and tries
// again after 100 ms, or as soon as a connection's socket is closed.
#include "platform/conn/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <asio.hpp>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "containers/text.h"
#include "platform/clock/clock.h"
#include "platform/conn/conn_probe.h"

namespace {

using asio::ip::tcp;

constexpr int kMaxLoops = 16;
constexpr size_t kReadBufferSize = 64 * 1024;
// What a plain connection's wait for input reads itself (Conn::peek).
constexpr size_t kPeekSize = 256;
constexpr size_t kOutputHighWater = 256 * 1024;
// A string that has grown past this gives its memory back once it is empty.
constexpr size_t kKeepCapacity = 4096;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long an end the program asked for may wait for its output to be
// written: a peer that never reads would otherwise keep its connection, and
// its descriptor, for ever.
constexpr auto kEndWriteLimit = std::chrono::seconds(60);
// How long a TLS handshake may take.
constexpr auto kHandshakeLimit = std::chrono::seconds(60);
// Descriptors kept for everything but the connections themselves: the
// listeners, the loops' own, the log, the queue run, the group commit's
// directories.
constexpr rlim_t kDescriptorReserve = 64;
// What one connection may hold at once: its socket, its message's data file
// and, while that message is put on disk, its control file.
constexpr rlim_t kDescriptorsPerConnection = 3;

// Loop 0's.
struct Listener {
  explicit Listener(asio::io_context &io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // out of descriptors: when to try again
  ConnNewFunc newFunc = nullptr;
  ConnReadFunc readFunc = nullptr;
  ConnFreeFunc freeFunc = nullptr;
  bool accepting = false;  // a wait for the next connection is outstanding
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

struct Loop;
struct Conn;

// Where a connection is with TLS.
enum class TlsPhase {
  none,         // in the clear
  awaiting,     // STARTTLS answered: its reply still being written, not read
  handshaking,  // the handshake runs
  on,           // the TLS transport carries the connection
};

// What a transport call that could not go on waits for.
enum class IoWait { read, write };

// How a connection's bytes move. read and write return the bytes moved,
// or -1 with errno set: EAGAIN when they must wait, and then *wait says for
// what; read returns 0 at the peer's end of input. shutdownSend ends the
// sending side once everything has been written.
struct Transport {
  ssize_t (*read)(Conn &c, char *buf, size_t size, IoWait *wait);
  ssize_t (*write)(Conn &c, const char *buf, size_t size, IoWait *wait);
  int (*shutdownSend)(Conn &c);
};

extern const Transport kPlainTransport;

struct Conn {
  Conn(tcp::socket s, Listener *l, Loop *owner)
      : socket(std::move(s)), listener(l), loop(owner) {}
  tcp::socket socket;
  Listener *listener;
  Loop *loop;  // the loop that owns the record; fixed
  const Transport *transport = &kPlainTransport;
  void *session = nullptr;
  char machine[64] = "";  // an IPv6 address with a scope name fits
  char detail[8] = "";
  PeerInfo peer{machine, detail};
  std::string output;   // sent by the program, not yet given to a write
  std::string writing;  // the write in progress
  size_t written = 0;   // of `writing`, what the socket has taken
  // A plain connection waits for input by reading into `peek`: the wait
  // brings the first bytes of the next chunk, and costs no re-arming of the
  // socket. What it read and has not been handed on yet: `peeked` bytes, or
  // the peer's end (peekEnd -1) or a read's errno (peekEnd above 0).
  char peek[kPeekSize];
  uint16_t peeked = 0;
  int peekEnd = 0;
  std::unique_ptr<asio::steady_timer> linger;    // only once the end lingers
  std::unique_ptr<asio::steady_timer> endLimit;  // only once an end is asked for
  time_t lastActivity = 0;
  Life life = Life::open;
  // Work in flight and the program's hold, apart from the life: any of
  // them may be set in most states.
  bool readArmed = false;   // a wait for readability is outstanding
  bool kickPosted = false;  // the connection waits in its loop's settle list
  bool writeActive = false;  // a write waits for writability
  bool inCallback = false;  // the new or read callback is running
  bool held = false;
  bool corked = false;  // what is sent waits for connCork(conn, 0)
  bool drainWanted = false;  // the program stopped for the output to drain
  bool drainPosted = false;  // the drain call is posted
  // TLS, once STARTTLS has been answered: the stream (owned, freed with the
  // record) and the limit of its handshake.
  TlsPhase tlsPhase = TlsPhase::none;
  std::unique_ptr<TlsStream, void (*)(TlsStream *)> tls{nullptr, tlsStreamFree};
  std::unique_ptr<asio::steady_timer> handshakeLimit;
};

using ConnPtr = std::shared_ptr<Conn>;

struct Loop {
  explicit Loop(int i) : index(i) {}
  const int index;
  asio::io_context io{1};
  // Keeps run() going while nothing is pending, until connStop().
  asio::executor_work_guard<asio::io_context::executor_type> idle{io.get_executor()};
  std::unordered_map<Conn *, ConnPtr> live;
  // Connections handed to this loop and not yet released: raised by loop 0
  // as it hands one over, lowered here; loop 0 reads it to choose a loop.
  std::atomic<size_t> served{0};
  std::vector<ConnPtr> dirty;  // touched by the work in progress: to settle
  int workDepth = 0;           // runWork calls in progress
  std::unique_ptr<char[]> readBuffer{new char[kReadBufferSize + 1]};
  std::thread thread;  // loops above 0, while connMainLoop runs
};

struct Service {
  Service() { loops.push_back(std::make_unique<Loop>(0)); }
  // Made before the loops run and never shrunk; the first `count` are used.
  std::vector<std::unique_ptr<Loop>> loops;
  int count = 1;
  // Signals reach loop 0 as bytes on a pipe (see onSignal).
  std::unique_ptr<asio::posix::stream_descriptor> signalReader;
  unsigned char signalByte = 0;
  std::vector<std::unique_ptr<Listener>> listeners;  // loop 0
  // Counted across loops for the descriptor reserve.
  std::atomic<size_t> liveTotal{0};
  std::atomic<size_t> lingeringTotal{0};  // ended sockets still open
  std::atomic<bool> acceptPaused{false};  // some listener waits for descriptors
  rlim_t descriptorLimit = RLIM_INFINITY;  // read once, by connInit
  // Set before the loops run, read by all of them.
  int traceLevel = 0;
  ConnLogFunc log = nullptr;
  std::chrono::milliseconds endWriteLimit = kEndWriteLimit;
  std::chrono::milliseconds handshakeLimit = kHandshakeLimit;
  TlsContext *tlsContext = nullptr;  // set before the loops run; not owned
};

// The service lives as long as the process: it is never destroyed, so no
// handler or signal can meet a half-torn-down io_context at exit.
Service &svc() {
  static Service *service = new Service;
  return *service;
}

// The loop whose thread this is, or null.
thread_local Loop *currentLoop = nullptr;

Loop &loop0() { return *svc().loops[0]; }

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
  Loop *loop = currentLoop;
  if (loop == nullptr) return nullptr;
  auto it = loop->live.find(static_cast<Conn *>(handle));
  return it == loop->live.end() ? nullptr : it->second;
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

ssize_t plainRead(Conn &c, char *buf, size_t size, IoWait *wait) {
  *wait = IoWait::read;
  return recv(c.socket.native_handle(), buf, size, MSG_DONTWAIT);
}

ssize_t plainWrite(Conn &c, const char *buf, size_t size, IoWait *wait) {
  *wait = IoWait::write;
  return send(c.socket.native_handle(), buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

int plainShutdownSend(Conn &c) { return shutdown(c.socket.native_handle(), SHUT_WR); }

const Transport kPlainTransport = {plainRead, plainWrite, plainShutdownSend};

// A TLS call's result as a transport's: the bytes moved, 0 at the peer's
// end, or -1 with errno (EAGAIN and what it waits for).
ssize_t fromTls(TlsResult result, size_t moved, bool writing, IoWait *wait) {
  switch (result) {
    case kTlsDone:
      return static_cast<ssize_t>(moved);
    case kTlsWantRead:
    case kTlsWantWrite:
      *wait = result == kTlsWantRead ? IoWait::read : IoWait::write;
      errno = EAGAIN;
      return -1;
    case kTlsClosed:
      if (!writing) return 0;
      errno = EPIPE;
      return -1;
    case kTlsFailed:
      break;
  }
  errno = EPROTO;
  return -1;
}

ssize_t tlsTransportRead(Conn &c, char *buf, size_t size, IoWait *wait) {
  size_t moved = 0;
  TlsResult result = tlsRead(c.tls.get(), buf, size, &moved);
  return fromTls(result, moved, false, wait);
}

ssize_t tlsTransportWrite(Conn &c, const char *buf, size_t size, IoWait *wait) {
  size_t moved = 0;
  TlsResult result = tlsWrite(c.tls.get(), buf, size, &moved);
  return fromTls(result, moved, true, wait);
}

// The close notification, if the socket takes it now, then the end of the
// sending side as in the clear.
int tlsTransportShutdownSend(Conn &c) {
  (void)tlsShutdown(c.tls.get());  // a peer that has gone needs no notification
  return plainShutdownSend(c);
}

const Transport kTlsTransport = {tlsTransportRead, tlsTransportWrite,
                                 tlsTransportShutdownSend};

bool mustWait(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

void startAccept(Listener *l);
void readStep(const ConnPtr &c);
void settleTouched(Loop &loop);

// Runs a piece of work on `loop` (a callback into the program or one of the
// service's own completions), then settles every connection it touched.
template <typename Work>
void runWork(Loop &loop, Work &&work) {
  ++loop.workDepth;
  work();
  if (loop.workDepth == 1) settleTouched(loop);
  --loop.workDepth;
}

void resumeAccepting() {
  svc().acceptPaused = false;
  for (auto &l : svc().listeners) {
    if (!l->paused) continue;
    l->retry.cancel();
    startAccept(l.get());
  }
}

void closeSocket(const ConnPtr &c) {
  if (c->linger) c->linger->cancel();
  if (c->endLimit) c->endLimit->cancel();
  if (c->handshakeLimit) c->handshakeLimit->cancel();
  if (!c->socket.is_open()) return;
  if (c->linger) --svc().lingeringTotal;
  asio::error_code ignored;  // close of a socket cannot usefully fail here
  c->socket.close(ignored);
  if (svc().acceptPaused) {
    if (c->loop == &loop0()) {
      resumeAccepting();
    } else {
      asio::post(loop0().io, [] { resumeAccepting(); });
    }
  }
}

size_t pending(const Conn &c) { return c.output.size() + c.writing.size() - c.written; }

bool wantsInput(const Conn &c) {
  return c.life == Life::open && !c.held && !c.drainWanted &&
         (c.tlsPhase == TlsPhase::none || c.tlsPhase == TlsPhase::on) &&
         pending(c) <= kOutputHighWater;
}

// A connection's life only moves forward (the sanitizer build checks it):
// no state is entered twice, so the free callback is made once.
void moveLife(Conn &c, Life next) {
  assert(next > c.life && "a connection's life only moves forward");
  c.life = next;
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
  if (c.life == Life::quitting && !c.drainWanted) moveLife(c, Life::draining);
}

void drainStep(const ConnPtr &c);

// Waits until the next read can go on: for readability, or, for a TLS
// stream that must write before it reads, for writability.
void waitReadable(const ConnPtr &c, IoWait wait = IoWait::read) {
  c->readArmed = true;
  c->socket.async_wait(
      wait == IoWait::read ? tcp::socket::wait_read : tcp::socket::wait_write,
      [c](const asio::error_code &ec) {
        c->readArmed = false;
        if (ec == asio::error::operation_aborted) return;
        runWork(*c->loop, [&] { readStep(c); });
      });
}

// Waits for input on a plain connection by reading it (see Conn::peek).
// Asio tries such a read at once only when the last one may have left bytes
// behind; after one that emptied the socket it waits for the next edge of
// readability as it is, where a wait alone re-arms the socket each time.
void waitInput(const ConnPtr &c) {
  c->readArmed = true;
  c->socket.async_read_some(
      asio::buffer(c->peek, sizeof c->peek), [c](const asio::error_code &ec, size_t n) {
        c->readArmed = false;
        if (ec == asio::error::operation_aborted) return;
        // Read in the clear after STARTTLS: never a command of the TLS
        // session (see dropPeeked).
        if (c->tlsPhase != TlsPhase::none) return;
        c->peeked = static_cast<uint16_t>(n);
        if (ec) c->peekEnd = ec == asio::error::eof ? -1 : (ec.value() > 0 ? ec.value() : EIO);
        runWork(*c->loop, [&] { readStep(c); });
      });
}

// Once STARTTLS is answered, nothing read in the clear may reach the
// program: what the wait for input holds is dropped, and a wait still
// outstanding when the handshake begins is cancelled, so that it takes
// nothing from the stream (the client sends its hello only after the reply;
// what comes before it is no command either).
void dropPeeked(Conn &c) {
  c.peeked = 0;
  c.peekEnd = 0;
}

// Waits until the connection can be read again: by reading in the clear,
// else for what its TLS stream waits for.
void waitForInput(const ConnPtr &c, IoWait wait = IoWait::read) {
  if (c->transport == &kPlainTransport && c->tlsPhase == TlsPhase::none)
    waitInput(c);
  else
    waitReadable(c, wait);
}

void beginHandshake(const ConnPtr &c);

// Schedules the drain call when it is due, else waits for input, unless one
// is already on its way.
void armRead(const ConnPtr &c) {
  if (drainDue(*c) && !c->drainPosted) {
    c->drainPosted = true;
    asio::post(c->loop->io, [c] {
      c->drainPosted = false;
      runWork(*c->loop, [&] { drainStep(c); });
    });
  }
  // STARTTLS's reply has been written: the handshake begins.
  if (c->tlsPhase == TlsPhase::awaiting && pending(*c) == 0 && !c->writeActive &&
      c->life == Life::open)
    beginHandshake(c);
  if (c->readArmed || !c->socket.is_open() || !(lingering(*c) || wantsInput(*c))) return;
  // Text the TLS stream has already taken in makes the socket readable no
  // more; nor does what the wait for input read meanwhile.
  if ((c->tls && !lingering(*c) && tlsBuffered(c->tls.get())) || c->peeked > 0 ||
      c->peekEnd != 0) {
    c->readArmed = true;
    asio::post(c->loop->io, [c] {
      c->readArmed = false;
      runWork(*c->loop, [&] { readStep(c); });
    });
    return;
  }
  waitForInput(c);
}

// True when the descriptor limit leaves no room for this connection beside
// the reserve: the connections of every loop (live ones, and ended ones
// whose sockets linger) are more than the limit allows, or its own
// descriptor lies in the reserve. Descriptors come lowest first, so one
// that high means that every one below it is taken, whatever the counts say.
bool shortOfDescriptors(Conn &c) {
  rlim_t limit = svc().descriptorLimit;
  if (limit == RLIM_INFINITY) return false;
  if (limit <= kDescriptorReserve) return true;
  rlim_t usable = limit - kDescriptorReserve;
  if (svc().liveTotal + svc().lingeringTotal > usable / kDescriptorsPerConnection)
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
  moveLife(*c, Life::ended);
  clearBuffer(c->output);
  if (linger && c->socket.is_open() && c->transport->shutdownSend(*c) == 0) {
    ++svc().lingeringTotal;
    c->linger = std::make_unique<asio::steady_timer>(c->loop->io, kLingerTime);
    c->linger->async_wait([c](const asio::error_code &e) {
      if (!e) closeSocket(c);
    });
    armRead(c);
    return;
  }
  closeSocket(c);
}

void settle(const ConnPtr &c);

// An end the program asked for that cannot be made at once (output still
// to write, the connection held) waits at most the end's write limit.
void armEndLimit(const ConnPtr &c) {
  if (c->endLimit || (c->life != Life::quitting && c->life != Life::draining)) return;
  c->endLimit = std::make_unique<asio::steady_timer>(c->loop->io, svc().endWriteLimit);
  c->endLimit->async_wait([c](const asio::error_code &e) {
    if (e || c->life >= Life::ended) return;
    trace("%s.%s: output not taken in time, closing", c->machine, c->detail);
    runWork(*c->loop, [&] {
      endSocket(c, false);
      settle(c);
    });
  });
}

// Takes the record out of its loop's table of live connections, and out
// of the counts, once.
void forget(Conn &c) {
  if (c.loop->live.erase(&c) == 0) return;
  --svc().liveTotal;
  --c.loop->served;
}

// Ends the connection once its end has come, its output is written and it
// is not held, and makes the free callback once, when nothing of the
// program is running for it and it is not held.
void settle(const ConnPtr &c) {
  if (endRequested(*c)) {
    if (c->output.empty() && !c->writeActive && !c->held && !c->drainWanted)
      endSocket(c, true);
    else
      armEndLimit(c);
  }
  if (c->life != Life::ended || c->held || c->inCallback) return;
  moveLife(*c, Life::released);
  ConnPtr keep = c;  // the table's reference goes now
  forget(*c);
  trace("closed %s.%s", c->machine, c->detail);
  if (c->session && c->listener->freeFunc) c->listener->freeFunc(c->session);
}

void failWrite(const ConnPtr &c, int error) {
  trace("%s.%s: write failed: %s", c->machine, c->detail, strerror(error));
  endSocket(c, false);
}

// Writes what waits, as much as the socket takes at once: first the rest of
// a write under way, then everything sent since, in one piece. What is not
// taken waits for writability.
// While the program has corked an open connection (connCork) what it sent
// waits, below the high-water mark.
void startWrite(const ConnPtr &c) {
  if (c->writeActive || c->life >= Life::ended) return;
  if (c->corked && c->life == Life::open && pending(*c) <= kOutputHighWater) return;
  for (;;) {
    if (c->written == c->writing.size()) {
      clearBuffer(c->writing);
      c->written = 0;
      if (c->output.empty()) return;
      c->writing.swap(c->output);
    }
    IoWait wait = IoWait::write;
    ssize_t n = c->transport->write(*c, c->writing.data() + c->written,
                                    c->writing.size() - c->written, &wait);
    if (n > 0) {
      c->written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && !mustWait(errno)) {
      failWrite(c, errno);
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    c->writeActive = true;
    c->socket.async_wait(
        wait == IoWait::write ? tcp::socket::wait_write : tcp::socket::wait_read,
        [c](const asio::error_code &ec) {
          c->writeActive = false;
          if (ec == asio::error::operation_aborted && !c->socket.is_open()) return;
          runWork(*c->loop, [&] {
            if (ec && c->life < Life::ended) {
              failWrite(c, ec.value());
            } else {
              startWrite(c);
              armRead(c);
            }
            settle(c);
          });
        });
    return;
  }
}

// Puts the connection in its loop's settle list, so that the pass after the
// current work flushes its output, resumes its reading and settles its end;
// service functions use it so that they never write, free or call back
// synchronously. Outside any work the pass is posted.
void kick(const ConnPtr &c) {
  if (c->kickPosted) return;
  c->kickPosted = true;
  Loop &loop = *c->loop;
  loop.dirty.push_back(c);
  if (loop.workDepth == 0) asio::post(loop.io, [&loop] { runWork(loop, [] {}); });
}

// The settle pass: each connection touched by the work that just returned.
// Settling may free a session, whose free callback may touch others again.
void settleTouched(Loop &loop) {
  while (!loop.dirty.empty()) {
    std::vector<ConnPtr> touched;
    touched.swap(loop.dirty);
    for (const ConnPtr &c : touched) {
      c->kickPosted = false;
      workDone(*c);
      startWrite(c);
      armRead(c);
      settle(c);
    }
  }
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
  startWrite(c);
  armRead(c);
  settle(c);
}

// What the wait for input read, in `buf`, with what more the socket has
// when it filled `peek`: the bytes, or 0 at the peer's end, or -1 with
// *error. Bytes come first; an end or error after them is met again by the
// next read.
ssize_t takePeeked(Conn &c, char *buf, size_t size, int *error) {
  size_t have = c.peeked;
  memcpy(buf, c.peek, have);
  c.peeked = 0;
  if (have == 0) {
    int end = c.peekEnd;
    c.peekEnd = 0;
    *error = end > 0 ? end : 0;
    return end > 0 ? -1 : 0;
  }
  if (have == sizeof c.peek) {
    IoWait wait = IoWait::read;
    ssize_t more = c.transport->read(c, buf + have, size - have, &wait);
    if (more > 0) have += static_cast<size_t>(more);
  }
  *error = 0;
  return static_cast<ssize_t>(have);
}

// One non-blocking read (or what the wait for input read), then the read
// callback with the chunk.
void readStep(const ConnPtr &c) {
  if (!c->socket.is_open() || !(lingering(*c) || wantsInput(*c))) return;
  char *buf = c->loop->readBuffer.get();
  IoWait wait = IoWait::read;
  int error = 0;
  ssize_t n;
  if (c->peeked > 0 || c->peekEnd != 0) {
    n = takePeeked(*c, buf, kReadBufferSize, &error);
  } else {
    n = c->transport->read(*c, buf, kReadBufferSize, &wait);
    error = n < 0 ? errno : 0;
  }
  if (n < 0 && mustWait(error)) {
    waitForInput(c, wait);
    return;
  }
  if (lingering(*c)) {  // discarding what arrives after the end
    if (n <= 0) {
      closeSocket(c);
    } else {
      armRead(c);
    }
    return;
  }
  if (n == 0) {
    moveLife(*c, Life::peerEnded);
    settle(c);
    return;
  }
  if (n < 0) {
    trace("%s.%s: read failed: %s", c->machine, c->detail, strerror(error));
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

// One step of the server's handshake; what it waits for is waited for, and
// the step taken again. Its end is reported either way.
void handshakeStep(const ConnPtr &c) {
  if (c->tlsPhase != TlsPhase::handshaking || c->life >= Life::ended) return;
  TlsResult result = tlsHandshake(c->tls.get());
  if (result == kTlsWantRead || result == kTlsWantWrite) {
    c->socket.async_wait(
        result == kTlsWantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
        [c](const asio::error_code &ec) {
          if (ec == asio::error::operation_aborted) return;
          runWork(*c->loop, [&] {
            handshakeStep(c);
            settle(c);
          });
        });
    return;
  }
  if (c->handshakeLimit) c->handshakeLimit->cancel();
  if (result != kTlsDone) {
    report("STARTTLS from %s.%s failed: %s.", c->machine, c->detail,
           tlsLastError(c->tls.get()).c_str());
    endSocket(c, false);
    return;
  }
  c->tlsPhase = TlsPhase::on;
  report("STARTTLS from %s.%s: %s %s.", c->machine, c->detail, tlsVersion(c->tls.get()),
         tlsCipher(c->tls.get()));
  readStep(c);
}

// The reply to STARTTLS has been written: the connection's socket gets its
// TLS stream and the handshake begins, bounded in time.
void beginHandshake(const ConnPtr &c) {
  if (c->readArmed) {
    asio::error_code ignored;  // nothing else waits: the reply is written
    c->socket.cancel(ignored);
  }
  dropPeeked(*c);
  TlsStream *stream = tlsStreamNew(svc().tlsContext, c->socket.native_handle());
  if (stream == nullptr) {
    report("STARTTLS from %s.%s failed: no memory for the TLS stream.", c->machine,
           c->detail);
    endSocket(c, false);
    return;
  }
  c->tls.reset(stream);
  c->transport = &kTlsTransport;
  c->tlsPhase = TlsPhase::handshaking;
  // The stream writes what the handshake leaves behind it (the session
  // tickets) apart from the next reply: held back for the ACK of the first,
  // as the kernel would hold it, the reply would wait for the client's
  // delayed ACK, some 40 ms. Every write is a whole reply, so sending at
  // once costs nothing; a failure only leaves that wait.
  int on = 1;
  (void)setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  c->handshakeLimit =
      std::make_unique<asio::steady_timer>(c->loop->io, svc().handshakeLimit);
  c->handshakeLimit->async_wait([c](const asio::error_code &e) {
    if (e || c->tlsPhase != TlsPhase::handshaking || c->life >= Life::ended) return;
    runWork(*c->loop, [&] {
      report("STARTTLS from %s.%s failed: no handshake within %g seconds.", c->machine,
             c->detail, static_cast<double>(svc().handshakeLimit.count()) / 1000);
      endSocket(c, false);
      settle(c);
    });
  });
  handshakeStep(c);
}

bool outOfResources(int error) {
  switch (error) {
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
// shown as plain IPv4) and port from what accept gave; false for a family
// that is not IP.
bool describePeer(char (&machine)[64], char (&detail)[8], const sockaddr_storage &from) {
  unsigned port = 0;
  const char *shown = nullptr;
  if (from.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&from);
    shown = inet_ntop(AF_INET, &v4->sin_addr, machine, sizeof machine);
    port = ntohs(v4->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&from);
    port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      shown = inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], machine, sizeof machine);
    } else {
      // Through asio, for the scope name of a link-local address.
      asio::ip::address_v6::bytes_type bytes;
      memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      std::string text = asio::ip::address_v6(bytes, v6->sin6_scope_id).to_string();
      formatBounded(machine, sizeof machine, "%s", text.c_str());
      shown = machine;
    }
  }
  if (shown == nullptr) return false;
  formatBounded(detail, sizeof detail, "%u", port);
  return true;
}

// On the connection's loop: the record, the new callback, then reading.
void acceptConnection(Listener *l, tcp::socket socket, const sockaddr_storage &from) {
  Loop &loop = *currentLoop;
  auto c = std::make_shared<Conn>(std::move(socket), l, &loop);
  if (!describePeer(c->machine, c->detail, from)) {
    trace("accepted connection of an unknown family");
    --loop.served;
    return;  // the socket closes with the record
  }
  c->lastActivity = clockNow();
  loop.live[c.get()] = c;
  ++svc().liveTotal;
  trace("accepted %s.%s (%p)", c->machine, c->detail, static_cast<void *>(c.get()));
  runWork(loop, [&] {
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
      moveLife(*c, Life::draining);
      forget(*c);
    } else {
      c->session = session;
    }
    kick(c);
  });
}

// Loop 0: the loop that serves the fewest connections, the lowest of them
// on a tie. A lone client so stays on loop 0 and crosses no thread, and
// clients at once spread over the loops in turn.
Loop &leastServed() {
  Service &s = svc();
  Loop *best = s.loops[0].get();
  for (int i = 1; i < s.count; ++i) {
    Loop *loop = s.loops[static_cast<size_t>(i)].get();
    if (loop->served < best->served) best = loop;
  }
  return *best;
}

// Loop 0: hands a socket that accept4 gave to the loop chosen for it.
void handOver(Listener *l, int fd, const sockaddr_storage &from) {
  Loop &to = leastServed();
  asio::error_code ec;
  tcp::socket socket(to.io);
  socket.assign(from.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    trace("accepted connection unusable: %s", ec.message().c_str());
    (void)close(fd);  // never served: nothing was written on it
    return;
  }
  ++to.served;
  if (&to == currentLoop) {
    acceptConnection(l, std::move(socket), from);
    return;
  }
  asio::post(to.io, [l, from, sock = std::move(socket)]() mutable {
    acceptConnection(l, std::move(sock), from);
  });
}

// Takes one waiting connection; true when the listener should wait again.
bool acceptOne(Listener *l) {
  sockaddr_storage from;
  socklen_t length = sizeof from;
  int fd = accept4(l->acceptor.native_handle(), reinterpret_cast<sockaddr *>(&from),
                   &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    if (l->paused) trace("accepting again");
    l->paused = false;
    handOver(l, fd, from);
    return true;
  }
  int error = errno;
  if (mustWait(error)) return true;
  if (outOfResources(error)) {
    if (!l->paused) {
      report("accept failed: %s; accepting again when resources are free", strerror(error));
    }
    l->paused = true;
    svc().acceptPaused = true;
    l->retry.expires_after(kAcceptRetry);
    l->retry.async_wait([l](const asio::error_code &e) {
      if (!e) startAccept(l);
    });
    return false;
  }
  report("accept failed: %s", strerror(error));
  return true;
}

// Waits until a connection can be accepted, takes it and waits again; a
// wait reports at once while more connections are queued.
void startAccept(Listener *l) {
  if (l->accepting || !l->acceptor.is_open()) return;
  l->accepting = true;
  l->acceptor.async_wait(tcp::acceptor::wait_read, [l](const asio::error_code &ec) {
    l->accepting = false;
    if (!ec) {
      if (!acceptOne(l)) return;
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      report("accept failed: %s", ec.message().c_str());
    }
    startAccept(l);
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
  if (!ec) a.non_blocking(true, ec);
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

std::atomic<void (*)()> outOfMemory{nullptr};

// Runs a loop until it stops. Memory that runs out in its work is answered
// here, for every loop alike (connSetOutOfMemory): nothing is half done and
// then carried on.
void runLoop(Loop *loop) {
  try {
    loop->io.run();
  } catch (const std::bad_alloc &) {
    if (void (*handler)() = outOfMemory.load()) handler();
    abort();
  }
  loop->io.restart();  // so that a later connMainLoop runs it again
}

// A loop above 0, on its own thread, named "loop N": every signal blocked,
// so that the process's signals go to loop 0's thread (which keeps the
// program's name) or the spool's (which pass them on through the pipe).
void runLoopThread(Loop *loop) {
  sigset_t all;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, nullptr);  // cannot fail with SIG_SETMASK
  char name[16];
  formatBounded(name, sizeof name, "loop %d", loop->index);
  (void)pthread_setname_np(pthread_self(), name);  // only a label for traces
  currentLoop = loop;
  runLoop(loop);
}

}  // namespace

int connInit(int traceLevel) {
  svc().traceLevel = traceLevel;
  currentLoop = &loop0();
  // As many connections as the host allows this process; a failure leaves
  // the soft limit as it was, which connDescriptorsShort accounts for.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      trace("descriptor limit stays at %llu: %s", static_cast<unsigned long long>(was),
            strerror(errno));
      limit.rlim_cur = was;
    }
  }
  connReadDescriptorLimit();
  return 0;
}

int connSetLoops(int count) {
  Service &s = svc();
  s.count = std::clamp(count, 1, kMaxLoops);
  while (static_cast<int>(s.loops.size()) < s.count)
    s.loops.push_back(std::make_unique<Loop>(static_cast<int>(s.loops.size())));
  return s.count;
}

int connLoopCount() { return svc().count; }

int connCurrentLoop() { return currentLoop ? currentLoop->index : -1; }

int connLoopOf(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c ? c->loop->index : -1;
}

int connSetLogFunc(ConnLogFunc log) {
  svc().log = log;
  return 0;
}

void *connNewListener(const char *service, int backlog, ConnNewFunc newFunc,
                      ConnReadFunc readFunc, ConnFreeFunc freeFunc, void *) {
  auto l = std::make_unique<Listener>(loop0().io);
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
  if (c->life == Life::open || c->life == Life::peerEnded) moveLife(*c, Life::quitting);
  kick(c);
  return 0;
}

void connSetOutOfMemory(void (*handler)()) { outOfMemory.store(handler); }

int connMainLoop() {
  Service &s = svc();
  currentLoop = &loop0();
  for (int i = 1; i < s.count; ++i) {
    Loop *loop = s.loops[static_cast<size_t>(i)].get();
    loop->thread = std::thread(runLoopThread, loop);
  }
  runLoop(&loop0());
  for (int i = 1; i < s.count; ++i) {
    Loop *loop = s.loops[static_cast<size_t>(i)].get();
    if (loop->thread.joinable()) loop->thread.join();
  }
  return 0;
}

void connStop() {
  for (auto &loop : svc().loops) loop->io.stop();
}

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
          runWork(loop0(), [signo] { signalFuncs[signo].handler(signo); });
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
  svc().signalReader = std::make_unique<asio::posix::stream_descriptor>(loop0().io, fds[0]);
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

void connPostTo(int loop, void (*fn)(void *arg), void *arg) {
  Service &s = svc();
  Loop *to = loop >= 0 && loop < s.count ? s.loops[static_cast<size_t>(loop)].get()
                                         : &loop0();
  asio::post(to->io, [to, fn, arg] { runWork(*to, [&] { fn(arg); }); });
}

void connPost(void (*fn)(void *arg), void *arg) { connPostTo(0, fn, arg); }

void connRunOnEachLoop(void (*fn)(void *arg), void *arg) {
  Service &s = svc();
  for (int i = 0; i < s.count; ++i) {
    Loop *loop = s.loops[static_cast<size_t>(i)].get();
    if (loop == currentLoop) {
      fn(arg);
      continue;
    }
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    asio::post(loop->io, [&] {
      runWork(*loop, [&] { fn(arg); });
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ran.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ran.wait(lock, [&] { return done; });
  }
}

void connHold(ConnHandle conn, int hold) {
  ConnPtr c = find(conn);
  if (!c) return;
  c->held = hold != 0;
  if (!c->held) kick(c);
}

void connCork(ConnHandle conn, int cork) {
  ConnPtr c = find(conn);
  if (!c) return;
  c->corked = cork != 0;
  if (!c->corked) kick(c);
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

size_t connLiveCount() { return svc().liveTotal; }

void connSetEndWriteLimit(int milliseconds) {
  svc().endWriteLimit = std::chrono::milliseconds(milliseconds);
}

void connSetHandshakeLimit(int milliseconds) {
  svc().handshakeLimit = std::chrono::milliseconds(milliseconds);
}

void connSetTls(TlsContext *context) { svc().tlsContext = context; }

int connTlsAvailable() { return svc().tlsContext != nullptr ? 1 : 0; }

int connStartTls(ConnHandle conn) {
  ConnPtr c = find(conn);
  if (!c || svc().tlsContext == nullptr || c->tlsPhase != TlsPhase::none ||
      c->life != Life::open)
    return -1;
  c->tlsPhase = TlsPhase::awaiting;
  dropPeeked(*c);
  kick(c);
  return 0;
}

const char *connTlsVersion(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c && c->tls ? tlsVersion(c->tls.get()) : nullptr;
}

const char *connTlsCipher(ConnHandle conn) {
  ConnPtr c = find(conn);
  return c && c->tls ? tlsCipher(c->tls.get()) : nullptr;
}
void connReadDescriptorLimit() {
  rlimit limit;
  svc().descriptorLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur
                                                                 : RLIM_INFINITY;
}
