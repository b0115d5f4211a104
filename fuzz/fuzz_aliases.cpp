// fuzz/fuzz_aliases.cpp — the aliases file of the mail library.
//
// One input is the whole aliases file. maildir_alias(name, 1) is asked for a
// few fixed names and for two taken from the input (the text before the
// first colon, as it stands and without its surrounding blanks). Each ring
// is released as a caller does, by linkFreeTextRing, once its members have
// been read. The members are compared with a model of the file: lines split
// at line feeds and read as texts (up to a NUL byte), a first non-blank "#"
// marks a comment, the name is the text before the first colon without
// surrounding blanks and matches ignoring case, the first matching line
// counts, its members are the comma-separated texts after the colon without
// surrounding blanks, empty ones left out.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "mail/link.h"
#include "platform/maillib/maillib.h"
#include "platform/paths/paths.h"

namespace {

const char kBlanks[] = " \t\r\n";

std::string trimmed(const std::string &text) {
  size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(begin, end + 1 - begin);
}

bool sameNoCase(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (toupper(static_cast<unsigned char>(a[i])) !=
        toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<std::vector<std::string>> model(const std::string &file,
                                              const std::string &name) {
  for (size_t at = 0; at < file.size();) {
    size_t feed = file.find('\n', at);
    size_t next = feed == std::string::npos ? file.size() : feed + 1;
    std::string line = file.substr(at, next - at);
    at = next;
    line = line.substr(0, line.find('\0'));
    size_t begin = line.find_first_not_of(kBlanks);
    if (begin == std::string::npos || line[begin] == '#') continue;
    size_t colon = line.find(':', begin);
    if (colon == std::string::npos) continue;
    std::string alias = trimmed(line.substr(begin, colon - begin));
    if (alias.empty() || !sameNoCase(alias, name)) continue;
    std::vector<std::string> members;
    std::string rest = line.substr(colon + 1);
    for (size_t from = 0;;) {
      size_t comma = rest.find(',', from);
      std::string member =
          trimmed(rest.substr(from, comma == std::string::npos ? comma : comma - from));
      if (!member.empty()) members.push_back(member);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    return members;
  }
  return std::nullopt;
}

// Reads the ring's texts, then releases it as a caller of the mail library
// does; returns the texts.
std::optional<std::vector<std::string>> takeRing(Link *ring) {
  if (ring == nullptr) return std::nullopt;
  if (linkOwner(ring) != nullptr) fuzzFail("the ring's head has an owner");
  std::vector<std::string> members;
  for (Link *member = linkNext(ring); member != ring; member = linkNext(member)) {
    const char *text = static_cast<const char *>(linkOwner(member));
    if (text == nullptr) fuzzFail("a member without a text");
    members.push_back(text);
  }
  linkFreeTextRing(ring);
  return members;
}

std::string describe(const std::optional<std::vector<std::string>> &members) {
  if (!members) return "none";
  std::string text = "{";
  for (const std::string &m : *members) text += " \"" + m + "\"";
  return text + " }";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzRootInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzWriteFile(pathAliases(), data, size);
  std::string file(reinterpret_cast<const char *>(data), size);

  std::vector<std::string> names = {"root", "Staff", "a", ""};
  std::string head = file.substr(0, file.find(':'));
  head = head.substr(0, head.find('\0'));
  if (head.size() <= 256) {
    names.push_back(head);
    names.push_back(trimmed(head));
  }
  for (const std::string &name : names) {
    std::optional<std::vector<std::string>> got =
        takeRing(maildir_alias(name.c_str(), 1));
    std::optional<std::vector<std::string>> want = model(file, name);
    if (got != want)
      fuzzFail("alias \"" + name + "\": " + describe(got) + ", expected " +
               describe(want));
  }
  return 0;
}
