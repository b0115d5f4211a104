// session/admission.cpp — the connection limits (see session/admission.h).
//
// Owns the count of live sessions, in all and per client address, and the
// parsed form of TRUSTED_NETWORKS, shared by every event loop under
// admissionMutex: a check and the count it allows are made under one hold of
// it, so loops admitting at the same moment never pass a limit together. The setting is
// parsed again whenever its text differs from the one parsed last (it is fixed once the
// configuration has been read, so in the daemon that happens once). Entries that are not
// an address, or an address, a slash and a prefix length, are ignored, as
// the configuration reader ignores every value it cannot read.
#include "session/admission.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/settings.h"

namespace {

// An address or a network, in the 16 bytes of an IPv6 address; IPv4 ones as
// IPv4-mapped addresses, so that one comparison serves both.
struct Network {
  unsigned char bytes[16];
  int prefix;  // leading bits that must match
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kAddressBits = 128;

// Reads a numeric address into its 16-byte form; `bits` is the width of its
// own family's addresses: 32 for IPv4, 128 for IPv6.
bool readAddress(const char *text, unsigned char bytes[16], int *bits) {
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    memcpy(bytes, kMappedPrefix, sizeof kMappedPrefix);
    memcpy(bytes + 12, &v4, 4);
    *bits = 32;
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) return false;
  memcpy(bytes, &v6, 16);
  *bits = kAddressBits;
  return true;
}

// "address" or "address/prefix"; the prefix of an IPv4 network counts its
// own 32 bits.
bool readNetwork(std::string item, Network *network) {
  int prefix = -1;
  size_t slash = item.find('/');
  if (slash != std::string::npos) {
    std::string digits = item.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    prefix = atoi(digits.c_str());
    item.resize(slash);
  }
  int bits = 0;
  if (!readAddress(item.c_str(), network->bytes, &bits)) return false;
  if (prefix > bits) return false;
  // An IPv4 network's bits follow the 96 of the mapped prefix.
  network->prefix = kAddressBits - bits + (prefix < 0 ? bits : prefix);
  return true;
}

bool contains(const Network &network, const unsigned char bytes[16]) {
  int whole = network.prefix / 8;
  if (memcmp(network.bytes, bytes, static_cast<size_t>(whole)) != 0) return false;
  int rest = network.prefix % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (network.bytes[whole] & mask) == (bytes[whole] & mask);
}

struct Trusted {
  bool parsed = false;
  std::string parsedFrom;
  std::vector<Network> networks;
};

const std::vector<Network> &trustedNetworks() {
  static Trusted trusted;
  if (!trusted.parsed || trusted.parsedFrom != TRUSTED_NETWORKS) {
    trusted.parsed = true;
    trusted.parsedFrom = TRUSTED_NETWORKS;
    trusted.networks.clear();
    // Always exempt: the daemon's own host, through its loopback addresses.
    for (const char *own : {"127.0.0.1", "::1"}) {
      Network network;
      if (readNetwork(own, &network)) trusted.networks.push_back(network);
    }
    std::string text = TRUSTED_NETWORKS;
    const char *delimiters = " \t,\r\n";
    for (size_t at = text.find_first_not_of(delimiters); at != std::string::npos;) {
      size_t end = text.find_first_of(delimiters, at);
      Network network;
      if (readNetwork(text.substr(at, end - at), &network))
        trusted.networks.push_back(network);
      at = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
  }
  return trusted.networks;
}

std::mutex admissionMutex;
size_t liveSessions = 0;                                   // under admissionMutex
std::unordered_map<std::string, size_t> sessionsByClient;  // under admissionMutex

bool over(size_t count, int32_t limit) {
  return limit > 0 && count >= static_cast<size_t>(limit);
}

// Whether the address is exempt from the per-client limit.
bool admissionTrusted(const char *machine) {
  unsigned char bytes[16];
  int bits = 0;
  if (machine == nullptr || !readAddress(machine, bytes, &bits)) return false;
  for (const Network &network : trustedNetworks())
    if (contains(network, bytes)) return true;
  return false;
}

// The connection slots kept for the trusted clients: a twentieth of them,
// so that a flood from outside cannot shut the host's own clients out.
size_t reservedSlots(const char *machine) {
  if (MAX_CONNECTIONS <= 0 || admissionTrusted(machine)) return 0;
  return static_cast<size_t>(MAX_CONNECTIONS) / 20;
}

bool allowsLocked(ConnHandle conn, const char *machine) {
  if (over(liveSessions + reservedSlots(machine), MAX_CONNECTIONS) ||
      connDescriptorsShort(conn) != 0)
    return false;
  if (MAX_CONNECTIONS_PER_CLIENT <= 0 || machine == nullptr) return true;
  auto found = sessionsByClient.find(machine);
  size_t fromClient = found == sessionsByClient.end() ? 0 : found->second;
  return !over(fromClient, MAX_CONNECTIONS_PER_CLIENT) || admissionTrusted(machine);
}

void enterLocked(const char *machine) {
  ++liveSessions;
  if (machine != nullptr) ++sessionsByClient[machine];
}

}  // namespace

bool admissionTryEnter(ConnHandle conn, const char *machine) {
  std::lock_guard<std::mutex> lock(admissionMutex);
  if (!allowsLocked(conn, machine)) return false;
  enterLocked(machine);
  return true;
}

void admissionLeave(const char *machine) {
  std::lock_guard<std::mutex> lock(admissionMutex);
  if (liveSessions > 0) --liveSessions;
  if (machine == nullptr) return;
  auto found = sessionsByClient.find(machine);
  if (found == sessionsByClient.end()) return;
  if (--found->second == 0) sessionsByClient.erase(found);
}
