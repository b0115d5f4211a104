// tools/berthctl/escape.h — texts from the queue made safe for a terminal
// and for JSON.
//
// Senders and recipients come from the network: a terminal must never get
// their control bytes, and the JSON output must stay valid UTF-8.
#ifndef BERTHD_TOOLS_BERTHCTL_ESCAPE_H
#define BERTHD_TOOLS_BERTHCTL_ESCAPE_H

#include <optional>
#include <string>

// Bytes outside printable ASCII, and the backslash, as \xNN.
std::string printable(const std::string &s);

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string &s);

// jsonString, or null.
std::string jsonOptional(const std::optional<std::string> &s);

#endif
