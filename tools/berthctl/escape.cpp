// tools/berthctl/escape.cpp — terminal-safe and JSON texts (see escape.h).
#include "tools/berthctl/escape.h"

#include "containers/text.h"

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Length(const std::string &s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms, and bytes above 0xf4
  // because they would pass U+10FFFF. A stray continuation byte ends in the else branch too.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: 0x1f, 0x0f or 0x07 for n of 2, 3 or 4. The
  // bytes e2 82 ac give 2, then 0x82, then 0x20ac.
  unsigned code = c & (0x7f >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    // The backslash is escaped as well, so a literal \x41 in the input comes out as \x5cx41 and
    // cannot be taken for an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string jsonString(const std::string &s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char hex[8];
      formatBounded(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
      continue;
    } else {
      // Only one byte is consumed, so a sequence cut off after e2 82 yields two replacements.
      out += "\\ufffd";
    }
    i++;
  }
  return out + "\"";
}

std::string jsonOptional(const std::optional<std::string> &s) {
  return s ? jsonString(*s) : "null";
}
