// tests/platform/conn_harness.h — drives the real connection service over
// loopback: free ports, a blocking client socket with timeouts, a runner
// that turns the service's loop on the test thread while a client works on a
// second thread, and the events a client waits for instead of a pause: the
// service's own socket seen from inside this process (its state, what it
// has not read, its close) and a barrier posted through the loop.
#ifndef BERTHD_TESTS_CONN_HARNESS_H
#define BERTHD_TESTS_CONN_HARNESS_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/conn/conn.h"
#include "tests/fakes/wait.h"

namespace connharness {

// Fills `addr` for host:port; `host` is a numeric IPv4 or IPv6 address.
inline socklen_t makeAddress(const char *host, int port, sockaddr_storage &addr) {
  memset(&addr, 0, sizeof addr);
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

// A port that nobody on `host` uses now (bound to 0, read back, released),
// or -1 when the address cannot be bound (no IPv6 on this host, say).
inline int freePort(const char *host) {
  sockaddr_storage addr;
  socklen_t len = makeAddress(host, 0, addr);
  if (len == 0) return -1;
  int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = addr.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  }
  close(fd);
  return port;
}

// Points BERTHD_LISTEN at a fresh port of `listenHost` ("[::1]" style for
// IPv6); returns the port, or -1 when `probeHost` cannot be bound.
inline int listenHere(const char *probeHost, const char *listenHost) {
  int port = freePort(probeHost);
  if (port < 0) return -1;
  std::string listen = std::string(listenHost) + ":" + std::to_string(port);
  setenv("BERTHD_LISTEN", listen.c_str(), 1);
  return port;
}

// A blocking client with 2 s send and receive timeouts, so that a fault in
// the service fails a test instead of hanging it.
class Client {
 public:
  // With `connectAtOnce` false the socket is only made; connectToServer()
  // connects it later.
  Client(const char *host, int port, int receiveBuffer = 0, bool connectAtOnce = true) {
    addrLen_ = makeAddress(host, port, addr_);
    if (addrLen_ == 0) return;
    fd_ = socket(addr_.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    timeval limit{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (connectAtOnce && !connectToServer()) closeNow();
  }
  bool connectToServer() {
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr_), addrLen_) == 0;
  }
  ~Client() { closeNow(); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string &text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // One receive: what has arrived so far (empty at EOF, error or timeout).
  std::string recvSome() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Receives until `expected` bytes arrived, or EOF, error or timeout.
  std::string recvCount(size_t expected) {
    std::string all;
    while (all.size() < expected) {
      std::string piece = recvSome();
      if (piece.empty()) break;
      all += piece;
    }
    return all;
  }
  // Receives until the server ends the connection; `clean` tells whether it
  // ended with EOF (rather than a reset or a timeout).
  std::string recvAll(bool *clean = nullptr) {
    std::string all;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        all.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (clean) *clean = n == 0;
      return all;
    }
  }
  int localPort() const {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return -1;
    return addr.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  }
  // Closes; with `reset` the peer gets a reset instead of an orderly end.
  void closeNow(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t addrLen_ = 0;
};

// Runs connMainLoop() here while `client` runs on a second thread; something
// (a callback, or the client) must call connStop(). A loop still running
// after `limitMs` is stopped and fails the test.
inline void runLoop(const std::function<void()> &client, int limitMs = 4000) {
  std::mutex lock;
  std::condition_variable wake;
  bool loopDone = false;
  std::atomic<bool> timedOut{false};
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (!wake.wait_for(guard, std::chrono::milliseconds(limitMs),
                       [&] { return loopDone; })) {
      timedOut = true;
      connStop();
    }
  });
  std::thread worker(client);
  EXPECT_EQ(connMainLoop(), 0);
  {
    std::lock_guard<std::mutex> guard(lock);
    loopDone = true;
  }
  wake.notify_all();
  watchdog.join();
  worker.join();
  EXPECT_FALSE(timedOut) << "the service loop was still running after " << limitMs
                         << " ms";
}

// The port of a socket address of either family.
inline int portOf(const sockaddr_storage &addr) {
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in *>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(&addr)->sin6_port);
  return -1;
}

// This process's descriptors (below 1024) of sockets whose peer is the
// local port `clientPort`, in increasing order.
inline std::vector<int> socketsTowards(int clientPort) {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; fd++) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        portOf(peer) == clientPort)
      found.push_back(fd);
  }
  return found;
}

// The service's socket for the client whose local port is `clientPort`,
// found among this process's descriptors by its peer while the connection
// is up, and known afterwards by its inode (so that a later descriptor with
// the same number is not taken for it).
class ServiceSocket {
 public:
  explicit ServiceSocket(int clientPort) {
    for (int fd : socketsTowards(clientPort)) {
      struct stat st {};
      if (fstat(fd, &st) == 0) {
        fd_ = fd;
        inode_ = st.st_ino;
        return;
      }
    }
  }
  bool found() const { return fd_ >= 0; }
  // False once the service has closed it.
  bool open() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_ino == inode_;
  }
  // The kernel's state of the connection (TCP_ESTABLISHED, TCP_CLOSE after
  // a reset, ...), or -1 once the socket is closed.
  int state() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (!open() || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return info.tcpi_state;
  }
  // Bytes that have arrived and that the service has not read yet.
  int unread() const {
    int bytes = 0;
    return open() && ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : -1;
  }

 private:
  int fd_ = -1;
  ino_t inode_ = 0;
};

// One chain of drainLoop: the steps still to run, and whether the last ran.
struct DrainChain {
  std::atomic<int> left;
  std::atomic<bool> done{false};
};

inline void drainStep(void *arg) {
  auto *chain = static_cast<DrainChain *>(arg);
  if (--chain->left > 0) {
    connPost(drainStep, arg);
  } else {
    chain->done = true;
  }
}

// Called on the client's thread while runLoop turns the loop: returns once
// the loop has run a chain of `steps` posted steps, each posted by the one
// before it. The loop polls its sockets between two turns of its queue, and
// a posted step goes to the queue's end, so by the last step the loop has
// handled whatever was ready when the chain began (bytes that had arrived,
// work posted earlier) and the steps that those posted in turn, up to
// `steps` - 2 deep. False when the chain did not end within `limit`.
inline bool drainLoop(int steps = 6, std::chrono::milliseconds limit = kWaitLimit) {
  auto *chain = new DrainChain{{steps}};
  connPost(drainStep, chain);
  if (!waitUntil([chain] { return chain->done.load(); }, limit)) {
    return false;  // the chain is left to the loop, which may still run it
  }
  delete chain;
  return true;
}

}  // namespace connharness

#endif
