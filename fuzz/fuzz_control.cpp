// fuzz/fuzz_control.cpp — the control-file reader of the delivery start.
//
// One input is a whole control file under the control spool directory;
// readControlDataPath() (what startDelivery uses when it is given no data
// path) reads it. The harness compares the result with a model of the
// reader: lines split at line feeds, of each line only what one 4096-byte
// fgets buffer holds (4095 bytes; the rest of an overlong line is no line of
// its own), words split at CR, LF, tab and blank, lines with fewer than two
// words or a first word beginning with "#" or ";" skipped, and the second
// word of the last line whose first word is exactly "DATA". Files holding a
// NUL byte are read but not compared.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "platform/paths/paths.h"
#include "spool/delivery.h"

namespace {

std::string controlPath;

std::optional<std::string> model(const std::string &file) {
  const char *breaks = " \t\r\n";
  std::optional<std::string> found;
  for (size_t at = 0; at < file.size();) {
    size_t feed = file.find('\n', at);
    size_t next = feed == std::string::npos ? file.size() : feed + 1;
    std::string line = file.substr(at, std::min<size_t>(next - at, 4095));
    at = next;
    size_t firstStart = line.find_first_not_of(breaks);
    if (firstStart == std::string::npos) continue;
    size_t firstEnd = line.find_first_of(breaks, firstStart);
    if (firstEnd == std::string::npos) continue;
    size_t secondStart = line.find_first_not_of(breaks, firstEnd);
    if (secondStart == std::string::npos) continue;
    size_t secondEnd = line.find_first_of(breaks, secondStart);
    std::string first = line.substr(firstStart, firstEnd - firstStart);
    if (first[0] == '#' || first[0] == ';' || first != "DATA") continue;
    found = line.substr(secondStart, secondEnd == std::string::npos ? secondEnd
                                                                    : secondEnd - secondStart);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzzRootInit();
  controlPath = std::string(pathControlSpool()) + "/C.fuzz";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzWriteFile(controlPath, data, size);
  char *got = readControlDataPath(controlPath.c_str());
  std::optional<std::string> result;
  if (got != nullptr) result = got;
  free(got);

  std::string file(reinterpret_cast<const char *>(data), size);
  if (file.find('\0') != std::string::npos) return 0;
  std::optional<std::string> want = model(file);
  if (result != want)
    fuzzFail("data path " + (result ? "\"" + *result + "\"" : std::string("none")) +
             ", expected " + (want ? "\"" + *want + "\"" : std::string("none")));
  return 0;
}
