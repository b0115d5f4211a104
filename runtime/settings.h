// runtime/settings.h — the process-wide settings of the configuration file.
//
// Plain storage at the bottom of the tree, so that every layer above can read
// the settings without reaching up into the daemon. Zero until readConfig()
// (config/config.h) gives them their defaults and the file's values; never
// changed afterwards. The activity log reads USE_LOG_FILES, USE_OSM and
// LOG_MASK at every call; setPidFile reads DEBUG_LEVEL.
//
// The limits that keep one client from taking the daemon's memory, disk and
// descriptors: the session layer reads the connection limits, the trusted
// networks, the transaction time, the data rate, the commands that move no
// mail and the session's time; the mail transaction
// reads the message size, the recipients and the envelope size. A limit of 0
// or below is no limit.
#ifndef BERTHD_RUNTIME_SETTINGS_H
#define BERTHD_RUNTIME_SETTINGS_H

#include <cstddef>
#include <cstdint>

extern unsigned char MX_FIRST;
extern unsigned char USE_LOG_FILES;
extern unsigned char USE_OSM;
extern int32_t TIMEOUT;
extern int32_t DEBUG_LEVEL;
extern int32_t LOG_MASK;

// Bytes of message text one message may have.
extern int32_t MAX_MESSAGE_SIZE;
// Recipients one message may have.
extern int32_t MAX_RECIPIENTS;
// Bytes of sender and recipient texts one message may hold together.
extern int32_t MAX_ENVELOPE_SIZE;
// Connections served at once, in all and from one client address.
extern int32_t MAX_CONNECTIONS;
extern int32_t MAX_CONNECTIONS_PER_CLIENT;
// Addresses and networks ("192.0.2.0/24, 2001:db8::/32") that, besides
// 127.0.0.1 and ::1, are not held to MAX_CONNECTIONS_PER_CLIENT.
inline constexpr size_t kTextSettingSize = 256;
extern char TRUSTED_NETWORKS[kTextSettingSize];
// Seconds from MAIL to the end of the data.
extern int32_t MAX_TRANSACTION_TIME;
// Bytes per second that the data phase must bring in over each whole minute.
extern int32_t MIN_DATA_RATE;
// Commands that move no mail (NOOP, RSET, HELP, EXPN, VRFY, SEND, TURN,
// unknown and out-of-sequence ones) one session may give between two
// messages, and seconds one session may last.
extern int32_t MAX_JUNK_COMMANDS;
extern int32_t MAX_SESSION_TIME;
// Delivery agents that may run at once (below 0: 4 per core; 0: no cap),
// and the minutes before the first retry of a deferred message, doubled
// for each of the next four (0: only the queue runs retry).
extern int32_t MAX_AGENTS;
extern int32_t RETRY_SCHEDULE;
// Whom RCPT takes: with CHECK_RECIPIENTS, only addresses of LOCAL_DOMAINS
// (domains separated by blanks or commas; empty: the mail domain and the
// host's own names) whose local part is an alias or an account. EXPN: off,
// every EXPN is answered as unimplemented.
extern unsigned char CHECK_RECIPIENTS;
extern char LOCAL_DOMAINS[kTextSettingSize];
extern unsigned char EXPN;
// Bytes all sessions together may hold in envelopes, unfinished lines and
// unread replies (at most a quarter of the host's memory).
extern int32_t MAX_SESSION_MEMORY;

// The delivery agent's settings. MAILBOX_FORMAT: "mbox" (a file in the mail
// directory) or "maildir" (a Maildir directory) for a mailbox that is not
// there yet; an existing Maildir is used whatever it says. LMTP: empty, or
// the LMTP service (a socket's path, or host:port) that takes every message
// in place of the mailboxes.
extern char MAILBOX_FORMAT[kTextSettingSize];
extern char LMTP[kTextSettingSize];

// The extended dialogue (EHLO, its extensions and STARTTLS): off unless the
// configuration turns it on, so that an older file keeps the HELO dialogue.
extern unsigned char ESMTP;
// The PEM files of the server's certificate (a chain is sent whole) and its
// key, as the configuration writes them; empty: no STARTTLS.
extern char TLS_CERTIFICATE[kTextSettingSize];
extern char TLS_KEY[kTextSettingSize];
// The oldest TLS version spoken: "1.2" or "1.3".
extern char TLS_MIN_VERSION[kTextSettingSize];
// Event loops serving connections; 0 or below: half the processors this
// process may run on. Held to 1..16 where it is used.
extern int32_t LOOPS;

#endif
