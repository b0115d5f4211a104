// fuzz/fuzz_esmtp.cpp — the parameters of MAIL FROM and RCPT TO in the
// extended dialogue (esmtpParseParams).
//
// One input: an options byte, then the parameter text, cut into words at
// blanks as the dispatcher cuts a command line. Options bit 0: MAIL (else
// RCPT); bit 1: a fixed maximum message size of 1000 (else none).
//
// Checks beyond the sanitizers: the first word that fails decides (every
// prefix of the words that is accepted is followed by the same verdict as
// the whole list when the rest fails at once); an accepted list holds only
// SIZE with decimal digits, at most once and within the maximum, and BODY
// with 7BIT or 8BITMIME; RCPT accepts no word at all; every refusal has its
// reply, whose code is 501, 552 or 555.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/extensions.h"

namespace {

[[noreturn]] void fail(const std::string &why) {
  fprintf(stderr, "fuzz_esmtp: %s\n", why.c_str());
  abort();
}

bool digitsOnly(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether `word` alone is a parameter MAIL takes, by a second reading.
bool mailTakes(const std::string &word, bool *isSize) {
  size_t equals = word.find('=');
  std::string key = word.substr(0, equals);
  std::string value = equals == std::string::npos ? "" : word.substr(equals + 1);
  *isSize = strcasecmp(key.c_str(), "SIZE") == 0;
  if (*isSize) return digitsOnly(value);
  return strcasecmp(key.c_str(), "BODY") == 0 &&
         (strcasecmp(value.c_str(), "7BIT") == 0 ||
          strcasecmp(value.c_str(), "8BITMIME") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool mail = (data[0] & 1) != 0;
  const int32_t maxSize = (data[0] & 2) ? 1000 : 0;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<std::string> words;
  for (size_t at = text.find_first_not_of(" \t\r\n"); at != std::string::npos;) {
    size_t end = text.find_first_of(" \t\r\n", at);
    words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(" \t\r\n", end);
  }
  std::vector<const char *> pointers;
  for (const std::string &w : words) {
    if (w.find('\0') != std::string::npos) return 0;  // no NUL reaches a command word
    pointers.push_back(w.c_str());
  }

  MailParams params;
  ParamVerdict whole = esmtpParseParams(pointers.data(), pointers.size(), mail, maxSize,
                                        &params);
  const char *reply = esmtpParamsReply(whole);
  if ((whole == kParamsOk) != (reply == nullptr)) fail("a verdict without its reply");
  if (reply && strncmp(reply, "501 ", 4) != 0 && strncmp(reply, "552 ", 4) != 0 &&
      strncmp(reply, "555 ", 4) != 0)
    fail(std::string("an unexpected reply: ") + reply);
  if (!mail && !words.empty() && whole == kParamsOk) fail("RCPT took a parameter");

  // The verdict of the longest accepted prefix, then the next word decides.
  size_t accepted = 0;
  int sizes = 0;
  while (accepted < words.size() &&
         esmtpParseParams(pointers.data(), accepted + 1, mail, maxSize, nullptr) ==
             kParamsOk)
    ++accepted;
  if ((accepted == words.size()) != (whole == kParamsOk))
    fail("the whole list and its prefixes disagree");
  if (accepted < words.size() &&
      esmtpParseParams(pointers.data(), accepted + 1, mail, maxSize, nullptr) != whole)
    fail("a later word changed the verdict of the first that failed");
  for (size_t i = 0; i < accepted; ++i) {
    bool isSize = false;
    if (!mailTakes(words[i], &isSize)) fail("accepted " + words[i]);
    sizes += isSize;
  }
  if (sizes > 1) fail("SIZE accepted twice");
  if (whole == kParamsOk && params.sizeGiven && maxSize > 0 &&
      params.size > static_cast<uint64_t>(maxSize))
    fail("a SIZE over the maximum accepted");
  return 0;
}
