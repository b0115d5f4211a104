// platform/tls/tls.cpp — the server's TLS context and streams (see tls.h).
//
// Owns nothing but what its callers are handed: a context belongs to whoever
// made it, a stream to the connection that made it. OpenSSL's own error
// queue is read at each failure and kept, as one line, for the thread that
// saw it (tlsLastError).
#include "platform/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>

#include <cerrno>
#include <cstring>

namespace {

// Forward-secret AEAD suites of TLS 1.2, strongest first; TLS 1.3's suites
// are OpenSSL's defaults, all of them AEAD and forward-secret.
const char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
const char kGroups[] = "X25519:P-256:P-384";
// Names the sessions this server caches, so that a cached one resumes.
const unsigned char kSessionContext[] = "berthd-smtp";

thread_local std::string lastError;

// The stream's socket, through send and recv: a write to a peer that has
// gone must give EPIPE, never SIGPIPE, which OpenSSL's own socket BIO (a
// plain write) would raise.
int socketOf(BIO *bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO *bio, const char *buf, size_t size, size_t *written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = send(socketOf(bio), buf, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int bioRead(BIO *bio, char *buf, size_t size, size_t *got) {
  BIO_clear_retry_flags(bio);
  ssize_t n = recv(socketOf(bio), buf, size, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return 0;  // 0 bytes: the peer's end of input
}

long bioCtrl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO *bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once, shared by every stream; never freed.
BIO_METHOD *socketMethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "berthd socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

// The oldest error OpenSSL queued (the cause, not what it led to), then the
// queue emptied; `fallback` when none was queued.
std::string queuedError(const char *fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  // "error:0A000086:SSL routines::certificate verify failed": the reason,
  // which is what an operator can act on, comes last.
  const char *reason = strrchr(text, ':');
  return reason && reason[1] != '\0' ? reason + 1 : text;
}

// The key file: a regular file that others can neither read nor write.
std::string keyFileProblem(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "TLS_KEY " + path + ": " + strerror(errno);
  if (!S_ISREG(st.st_mode)) return "TLS_KEY " + path + ": not a regular file";
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0)
    return "TLS_KEY " + path + ": others may read or write it (chmod o-rw)";
  return "";
}

int minVersionOf(const std::string &text) {
  if (text == "1.2") return TLS1_2_VERSION;
  if (text == "1.3") return TLS1_3_VERSION;
  return 0;
}

// The settings every context gets, whatever its files.
bool configure(SSL_CTX *context, int minVersion) {
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_dh_auto(context, 1);
  return SSL_CTX_set_min_proto_version(context, minVersion) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kCiphers12) == 1 &&
         SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
         SSL_CTX_set_session_id_context(context, kSessionContext,
                                        sizeof kSessionContext - 1) == 1;
}

// Loads the chain and the key and checks that they belong together.
std::string loadFiles(SSL_CTX *context, const TlsFiles &files) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1)
    return "TLS_CERTIFICATE " + files.certificate + ": " +
           queuedError("cannot be read as a PEM certificate");
  const std::string mismatch =
      "TLS_KEY " + files.key + " does not match TLS_CERTIFICATE " + files.certificate;
  if (SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::string why = queuedError("cannot be read as a PEM key");
    // A key that loads but belongs to another certificate is refused here.
    if (why.find("mismatch") != std::string::npos) return mismatch;
    return "TLS_KEY " + files.key + ": " + why;
  }
  if (SSL_CTX_check_private_key(context) != 1) return mismatch;
  return "";
}

// Turns the result of an OpenSSL call on a stream into what it waits for.
TlsResult resultOf(SSL *stream, int ret) {
  int error = SSL_get_error(stream, ret);
  switch (error) {
    case SSL_ERROR_NONE:
      return kTlsDone;
    case SSL_ERROR_WANT_READ:
      return kTlsWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kTlsWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      lastError = "closed by the peer";
      return kTlsClosed;
    case SSL_ERROR_SYSCALL: {
      int saved = errno;
      lastError = queuedError(saved != 0 ? strerror(saved) : "connection closed");
      return saved == 0 ? kTlsClosed : kTlsFailed;
    }
    default:
      lastError = queuedError("protocol error");
      return kTlsFailed;
  }
}

}  // namespace

TlsContext *tlsContextMake(const TlsFiles &files, std::string *error) {
  std::string problem;
  int minVersion = minVersionOf(files.minVersion);
  SSL_CTX *context = nullptr;
  if (files.certificate.empty() || files.key.empty())
    problem = "TLS_CERTIFICATE and TLS_KEY must both be set";
  else if (minVersion == 0)
    problem = "TLS_MIN_VERSION " + files.minVersion + ": not 1.2 or 1.3";
  else
    problem = keyFileProblem(files.key);
  if (problem.empty() && (context = SSL_CTX_new(TLS_server_method())) == nullptr)
    problem = "no TLS context: " + queuedError("out of memory");
  if (problem.empty() && !configure(context, minVersion))
    problem = "the TLS settings were refused: " + queuedError("unknown cause");
  if (problem.empty()) problem = loadFiles(context, files);
  if (problem.empty()) return context;
  SSL_CTX_free(context);
  if (error != nullptr) *error = problem;
  return nullptr;
}

void tlsContextFree(TlsContext *context) { SSL_CTX_free(context); }

std::string tlsCheck(const TlsFiles &files) {
  std::string problem;
  TlsContext *context = tlsContextMake(files, &problem);
  tlsContextFree(context);
  return problem;
}

TlsStream *tlsStreamNew(TlsContext *context, int fd) {
  BIO_METHOD *method = socketMethod();
  SSL *stream = method ? SSL_new(context) : nullptr;
  BIO *bio = stream ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(stream);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
  SSL_set_bio(stream, bio, bio);  // the stream owns the BIO
  SSL_set_accept_state(stream);
  return stream;
}

void tlsStreamFree(TlsStream *stream) { SSL_free(stream); }

TlsResult tlsHandshake(TlsStream *stream) {
  ERR_clear_error();
  errno = 0;
  return resultOf(stream, SSL_do_handshake(stream));
}

TlsResult tlsRead(TlsStream *stream, char *buf, size_t size, size_t *moved) {
  ERR_clear_error();
  errno = 0;
  *moved = 0;
  int ret = SSL_read_ex(stream, buf, size, moved);
  return ret == 1 ? kTlsDone : resultOf(stream, ret);
}

TlsResult tlsWrite(TlsStream *stream, const char *buf, size_t size, size_t *moved) {
  ERR_clear_error();
  errno = 0;
  *moved = 0;
  int ret = SSL_write_ex(stream, buf, size, moved);
  return ret == 1 ? kTlsDone : resultOf(stream, ret);
}

TlsResult tlsShutdown(TlsStream *stream) {
  ERR_clear_error();
  errno = 0;
  int ret = SSL_shutdown(stream);
  return ret >= 0 ? kTlsDone : resultOf(stream, ret);
}

std::string tlsLastError(TlsStream *) { return lastError; }

const char *tlsVersion(TlsStream *stream) {
  return SSL_get_current_cipher(stream) ? SSL_get_version(stream) : "";
}

const char *tlsCipher(TlsStream *stream) {
  const SSL_CIPHER *cipher = SSL_get_current_cipher(stream);
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

bool tlsResumed(TlsStream *stream) { return SSL_session_reused(stream) == 1; }

bool tlsBuffered(TlsStream *stream) { return SSL_pending(stream) > 0; }
