// fuzz/fuzz_control.cpp — the control-file reader that the daemon, the
// delivery agent and the operator's tools share.
//
// One input is a whole control file under the control spool directory; it
// is read with controlRead and checked against a model of the rules, written
// byte by byte: lines split at line feeds, a line's first word taken after
// leading blanks, tabs and carriage returns, its value the rest of the line
// after the blanks and tabs that follow the word, without trailing blanks,
// tabs and carriage returns; lines without a value skipped; DATA and SENDER
// the last such line, RCPT and DELIVERED every line, other words nothing. What the writer
// makes of the result must read back the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "platform/paths/paths.h"
#include "queue/control.h"

namespace {

std::string controlPath;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

ControlFile model(const std::string &file) {
  ControlFile out;
  std::vector<std::string> lines(1);
  for (char c : file) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(c);
  }
  for (const std::string &line : lines) {
    size_t i = 0;
    while (i < line.size() && blank(line[i])) i++;
    std::string word;
    while (i < line.size() && !blank(line[i])) word.push_back(line[i++]);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    std::string value = line.substr(i);
    while (!value.empty() && blank(value.back())) value.pop_back();
    if (word.empty() || value.empty()) continue;
    if (word == "DATA") {
      out.hasData = true;
      out.dataPath = value;
    } else if (word == "SENDER") {
      out.hasSender = true;
      out.sender = value;
    } else if (word == "RCPT") {
      out.recipients.push_back(value);
    } else if (word == "DELIVERED") {
      out.delivered.push_back(value);
    }
  }
  return out;
}

bool same(const ControlFile &a, const ControlFile &b) {
  return a.hasData == b.hasData && a.dataPath == b.dataPath &&
         a.hasSender == b.hasSender && a.sender == b.sender &&
         a.recipients == b.recipients && a.delivered == b.delivered;
}

std::string show(const ControlFile &c) {
  std::string text =
      "data " + (c.hasData ? "\"" + c.dataPath + "\"" : std::string("none")) +
      ", sender " + (c.hasSender ? "\"" + c.sender + "\"" : std::string("none")) + ", " +
      std::to_string(c.recipients.size()) + " recipients, " +
      std::to_string(c.delivered.size()) + " delivered";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzRootInit();
  controlPath = std::string(pathControlSpool()) + "/C.fuzz";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzWriteFile(controlPath, data, size);
  ControlFile got;
  if (controlRead(controlPath.c_str(), &got) != 0) fuzzFail("controlRead failed");
  std::string file(reinterpret_cast<const char *>(data), size);
  ControlFile want = model(file);
  if (!same(got, want)) fuzzFail("read " + show(got) + ", expected " + show(want));

  // A file with both fields, written back, reads back the same.
  if (got.hasData && got.hasSender) {
    std::string text =
        controlFormat(got.dataPath, got.sender, got.recipients, got.delivered);
    ControlFile again = controlParse(text.data(), text.size());
    if (!same(again, got)) fuzzFail("written and read back as " + show(again));
  }
  return 0;
}
