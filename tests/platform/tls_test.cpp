// tests/platform/tls_test.cpp — the server's TLS context and streams, with
// certificates made for the test by the openssl command: which files are
// refused and why, the chain sent whole, the versions and ciphers a client
// can get, and a ticket that resumes the session.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tls/tls.h"
#include "tests/fakes/temp_root.h"

namespace {

// A CA, a server certificate it signed (its chain file holds both), the
// server's key, and a second key that belongs to neither.
class TlsFilesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making RSA keys is slow. The tests share the directory,
  // so a test that adds a file there must use a name that none of the files below has.
  static void SetUpTestSuite() {
    // The client's last writes may meet a closed socket.
    signal(SIGPIPE, SIG_IGN);
    dir_ = new TempRoot("tls");
    std::string d = dir_->dir();
    // The steps are joined by && so that the first failure fails the whole script. chain.pem holds
    // the server's certificate before the CA's, the order OpenSSL expects in a chain file. The
    // keys get mode 600 because a key that others may read is refused, as the readable.key case
    // shows.
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=mail.example.test "
        "-keyout server.key -out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-days 2 -out server.pem && "
        "cat server.pem ca.pem > chain.pem && "
        "openssl genrsa -out other.key 2048 && chmod 600 *.key";
    // The parentheses make the redirection cover every command, not just the last one.
    std::string quiet = "(" + script + ") >/dev/null 2>&1";
    made_ = system(quiet.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so no test works on files that were not
  // made.
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the files"; }

  static std::string path(const char *name) { return dir_->dir() + "/" + name; }
  static TlsFiles files(const char *cert = "chain.pem", const char *key = "server.key",
                        const char *version = "1.2") {
    // Names are taken relative to the test directory, so an empty name would give the directory
    // itself. A case that needs an empty path has to build its TlsFiles by hand.
    return {path(cert), path(key), version};
  }

  static TempRoot *dir_;
  static bool made_;
};

TempRoot *TlsFilesTest::dir_ = nullptr;
bool TlsFilesTest::made_ = false;

// The server side of a socketpair runs here; the client, a plain OpenSSL
// client with blocking calls, on a thread of its own.
struct Handshake {
  // Two threads fill this in: the client thread writes clientDone, chainLength and session, the
  // calling thread the rest. The client's fields may be read only after the join.
  bool serverDone = false;
  std::string serverError;
  std::string version, cipher;
  bool resumed = false;
  int chainLength = 0;
  bool clientDone = false;
  // A reference the caller must free. It stays null unless the client has read the server's byte,
  // so it is null whenever serverDone is false.
  SSL_SESSION *session = nullptr;  // the client's, to resume with
};

Handshake runHandshake(TlsContext *server, int clientMin, int clientMax,
                       const char *clientCiphers, SSL_SESSION *resume = nullptr) {
  int fds[2];
  Handshake h;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return h;
  int clientFd = fds[1];
  std::thread client([&] {
    // The pair was made non-blocking at both ends. Each end has its own status flags, so clearing
    // the flag here leaves the server's end non-blocking for its poll loop.
    int blocking = fcntl(clientFd, F_GETFL);
    (void)fcntl(clientFd, F_SETFL, blocking & ~O_NONBLOCK);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, clientMin);
    SSL_CTX_set_max_proto_version(ctx, clientMax);
    // With a stricter level the client's own library could rule out the old versions, and the
    // refusal would then say nothing about the server.
    SSL_CTX_set_security_level(ctx, 0);  // let it ask for old things
    // This list governs TLS 1.2 and below; OpenSSL sets the TLS 1.3 suites separately.
    if (clientCiphers) SSL_CTX_set_cipher_list(ctx, clientCiphers);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, clientFd);
    if (resume) SSL_set_session(ssl, resume);
    if (SSL_connect(ssl) == 1) {
      h.clientDone = true;
      // On the client side this chain includes the server's own certificate, and it is borrowed,
      // not freed here.
      STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
      h.chainLength = chain ? sk_X509_num(chain) : 0;
      // A TLS 1.3 ticket comes after the handshake: read one byte the server
      // writes after it, so that the ticket has been taken in.
      char byte;
      // The get1 call takes a reference of its own, so the session outlives SSL_free below.
      if (SSL_read(ssl, &byte, 1) == 1) h.session = SSL_get1_session(ssl);
    }
    // OpenSSL treats the session of a connection freed without a shutdown as bad, so this comes
    // before SSL_free if the session is to be resumed.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // A server still waiting for the client sees the end of the stream at once instead of sitting
    // out its poll limit. The descriptor itself is closed by the calling thread after the join.
    shutdown(clientFd, SHUT_WR);
  });
  TlsStream *stream = tlsStreamNew(server, fds[0]);
  for (;;) {
    TlsResult r = tlsHandshake(stream);
    if (r == kTlsDone) {
      h.serverDone = true;
      break;
    }
    if (r != kTlsWantRead && r != kTlsWantWrite) {
      h.serverError = tlsLastError(stream);
      break;
    }
    pollfd p{fds[0], static_cast<short>(r == kTlsWantRead ? POLLIN : POLLOUT), 0};
    // A timeout leaves serverDone false and serverError empty, while a refusal leaves its reason
    // in serverError.
    if (poll(&p, 1, 5000) <= 0) break;
  }
  if (h.serverDone) {
    h.version = tlsVersion(stream);
    h.cipher = tlsCipher(stream);
    h.resumed = tlsResumed(stream);
    size_t moved = 0;
    // Starting from kTlsWantWrite makes the first attempt happen; any result other than the two
    // waits ends the loop.
    for (TlsResult r = kTlsWantWrite; r == kTlsWantWrite || r == kTlsWantRead;) {
      r = tlsWrite(stream, "x", 1, &moved);
      if (r == kTlsDone) break;
      pollfd p{fds[0], POLLOUT, 0};
      (void)poll(&p, 1, 1000);
    }
  }
  // This has to come before the join: after a timeout or a failed write the client may still be
  // blocked in a read, and the join would never return.
  close(fds[0]);  // the client's reads end
  client.join();
  tlsStreamFree(stream);
  close(clientFd);
  return h;
}

TEST_F(TlsFilesTest, RefusedFilesSayWhy) {
  struct Case {
    TlsFiles files;
    std::string problem;
  };
  std::string readable = path("readable.key");
  // Both streams are temporaries, so the copy is flushed and closed when this statement ends. The
  // key is the matching one, which leaves its mode as the only reason to refuse it.
  std::ofstream(readable) << std::ifstream(path("server.key")).rdbuf();
  chmod(readable.c_str(), 0644);
  std::ofstream(path("garbage.pem")) << "not a certificate\n";
  // An empty problem means the files are accepted. The others are matched as a part of the
  // message.
  const Case cases[] = {
      {files(), ""},
      {files("server.pem"), ""},
      {files("chain.pem", "server.key", "1.3"), ""},
      {files("chain.pem", "readable.key"), "others may read or write it"},
      {files("chain.pem", "other.key"), "does not match TLS_CERTIFICATE"},
      {files("absent.pem"), "TLS_CERTIFICATE " + path("absent.pem") + ":"},
      {files("garbage.pem"), "TLS_CERTIFICATE " + path("garbage.pem") + ":"},
      {files("chain.pem", "absent.key"), "No such file or directory"},
      {files("chain.pem", "chain.pem"), "TLS_KEY " + path("chain.pem") + ":"},
      {files("chain.pem", "server.key", "1.1"), "TLS_MIN_VERSION 1.1: not 1.2 or 1.3"},
      {{"", path("server.key"), "1.2"}, "must both be set"},
  };
  for (const Case &c : cases) {
    std::string problem = tlsCheck(c.files);
    if (c.problem.empty())
      EXPECT_EQ(problem, "") << c.files.certificate << " " << c.files.key;
    else
      EXPECT_NE(problem.find(c.problem), std::string::npos)
          << problem << " for " << c.files.certificate << " " << c.files.key;
  }
}

TEST_F(TlsFilesTest, VersionsCiphersAndTheChain) {
  std::string error;
  TlsContext *context = tlsContextMake(files(), &error);
  ASSERT_NE(context, nullptr) << error;
  struct Case {
    int min, max;
    const char *ciphers;
    bool served;
    const char *version;
  };
  // The last two rows offer a version the server accepts, so only the cipher can be the cause: the
  // first lacks an ephemeral key exchange, the second has one but uses CBC with SHA-1.
  const Case cases[] = {
      {TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true, "TLSv1.3"},
      {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true, "TLSv1.2"},
      {TLS1_VERSION, TLS1_1_VERSION, nullptr, false, ""},
      {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-GCM-SHA384", false, ""},
      {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false, ""},
  };
  for (const Case &c : cases) {
    Handshake h = runHandshake(context, c.min, c.max, c.ciphers);
    EXPECT_EQ(h.serverDone, c.served) << c.version << " " << (c.ciphers ? c.ciphers : "");
    if (!c.served) {
      // Tells a refusal from a handshake that merely timed out, which would leave no error.
      EXPECT_FALSE(h.serverError.empty());
      continue;
    }
    EXPECT_EQ(h.version, c.version);
    EXPECT_EQ(h.chainLength, 2) << "the chain file's CA is sent too";
    if (c.ciphers) {
      EXPECT_EQ(h.cipher, c.ciphers);
    }
    SSL_SESSION_free(h.session);
  }
  tlsContextFree(context);
}

TEST_F(TlsFilesTest, ATicketResumesTheSession) {
  std::string error;
  TlsContext *context = tlsContextMake(files(), &error);
  ASSERT_NE(context, nullptr) << error;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // Each call makes a new client context, so the session passed to the second call is all that
    // links the two on the client's side.
    Handshake first = runHandshake(context, version, version, nullptr);
    ASSERT_TRUE(first.serverDone) << first.serverError;
    ASSERT_NE(first.session, nullptr);
    EXPECT_FALSE(first.resumed);
    Handshake again = runHandshake(context, version, version, nullptr, first.session);
    EXPECT_TRUE(again.serverDone) << again.serverError;
    EXPECT_TRUE(again.resumed) << version;
    // Freed only after the second handshake has used it; the second session is a separate
    // reference.
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(again.session);
  }
  tlsContextFree(context);
}

TEST_F(TlsFilesTest, MinimumVersionOneThreeRefusesOneTwo) {
  std::string error;
  TlsContext *context = tlsContextMake(files("chain.pem", "server.key", "1.3"), &error);
  ASSERT_NE(context, nullptr) << error;
  // The result can be dropped because a handshake the server did not finish carries no session to
  // free.
  EXPECT_FALSE(runHandshake(context, TLS1_2_VERSION, TLS1_2_VERSION, nullptr).serverDone);
  // A client that offers both versions must still be served, and with the higher one.
  Handshake h = runHandshake(context, TLS1_2_VERSION, TLS1_3_VERSION, nullptr);
  EXPECT_EQ(h.version, "TLSv1.3");
  SSL_SESSION_free(h.session);
  tlsContextFree(context);
}

}  // namespace
