// platform/tls/tls.h — TLS for the server side of a connection, on OpenSSL:
// the server context made from the configuration's files, and one TLS
// stream per connection over its non-blocking socket.
//
// The context speaks TLS 1.2 and 1.3 only (1.3 only when the minimum says
// so), with forward-secret AEAD ciphers only (ECDHE and DHE with AES-GCM or
// ChaCha20-Poly1305; TLS 1.3's own suites), the server's order of ciphers,
// no compression, no renegotiation, session tickets on (one ticket a
// handshake) and a session cache. The certificate file is read as a chain:
// every certificate in it is sent. The key file must be a regular file that
// others cannot read. A stream keeps no read or write buffer while idle
// (SSL_MODE_RELEASE_BUFFERS).
//
// A stream never blocks: each call that cannot go on says whether it waits
// for the socket to become readable or writable. One thread at a time per
// stream; the context may be shared by every thread once made.
#ifndef BERTHD_PLATFORM_TLS_H
#define BERTHD_PLATFORM_TLS_H

#include <sys/types.h>

#include <cstddef>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
using TlsContext = ssl_ctx_st;
using TlsStream = ssl_st;

struct TlsFiles {
  std::string certificate;  // PEM: the server's certificate, then its chain
  std::string key;          // PEM: its private key
  std::string minVersion;   // "1.2" or "1.3"
};

// Makes the server context, or null with `error` set to one line that names
// the file or value at fault and the cause.
TlsContext *tlsContextMake(const TlsFiles &files, std::string *error);
void tlsContextFree(TlsContext *context);
// What is wrong with the files, checked as tlsContextMake checks them; "" when
// a context can be made from them.
std::string tlsCheck(const TlsFiles &files);

// What a call that could not finish waits for, or what ended it.
enum TlsResult {
  kTlsDone = 0,       // finished (a read or write moved bytes: see its count)
  kTlsWantRead,       // call again once the socket is readable
  kTlsWantWrite,      // call again once the socket is writable
  kTlsClosed,         // the peer closed the TLS stream (or the socket)
  kTlsFailed,         // a protocol or system error: the stream is unusable
};

// A server stream over the connected, non-blocking socket `fd` (not owned),
// or null.
TlsStream *tlsStreamNew(TlsContext *context, int fd);
void tlsStreamFree(TlsStream *stream);
// Goes on with the server's handshake.
TlsResult tlsHandshake(TlsStream *stream);
// Reads into `buf` up to `size` bytes: kTlsDone with *moved > 0, or why not.
TlsResult tlsRead(TlsStream *stream, char *buf, size_t size, size_t *moved);
// Writes up to `size` bytes of `buf`: kTlsDone with *moved > 0, or why not.
// A write that waited must be repeated with the same bytes.
TlsResult tlsWrite(TlsStream *stream, const char *buf, size_t size, size_t *moved);
// Sends the close notification (once; the peer's is not awaited).
TlsResult tlsShutdown(TlsStream *stream);
// The cause of the last failure of the stream, one line (for the log).
std::string tlsLastError(TlsStream *stream);
// The negotiated version ("TLSv1.3") and cipher ("TLS_AES_128_GCM_SHA256");
// "" before the handshake has chosen them.
const char *tlsVersion(TlsStream *stream);
const char *tlsCipher(TlsStream *stream);
// Whether the stream holds received text not read yet (the socket may then
// not become readable again for it).
bool tlsBuffered(TlsStream *stream);
// Whether the handshake resumed an earlier session (ticket or cache).
bool tlsResumed(TlsStream *stream);

#endif
