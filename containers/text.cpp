// containers/text.cpp — bounded formatting and the case-insensitive compare.
//
// The one place that knows how a text too long for its buffer is cut: the
// result is always NUL-terminated inside the buffer.
// No locks or masked signals: signal work runs between main-loop callbacks.
#include "containers/text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace {

// vsnprintf into buf; the length stored, with *cut telling whether the text
// did not fit. A formatting error stores the empty text.
__attribute__((format(printf, 4, 0))) size_t formatInto(char *buf, size_t size, bool *cut,
                                                        const char *format,
                                                        va_list args) {
  *cut = false;
  if (size == 0) return 0;
  int wanted = vsnprintf(buf, size, format, args);
  if (wanted < 0) {
    buf[0] = '\0';
    return 0;
  }
  if ((size_t)wanted >= size) {
    *cut = true;
    return size - 1;
  }
  return (size_t)wanted;
}

}  // namespace

size_t formatBounded(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool cut;
  size_t stored = formatInto(buf, size, &cut, format, args);
  va_end(args);
  return stored;
}

size_t formatLine(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool cut;
  size_t stored = formatInto(buf, size, &cut, format, args);
  va_end(args);
  if (cut && stored > 0) buf[stored - 1] = '\n';
  return stored;
}

int compareNoCase(const char *a, const char *b) {
  while (*a != '\0' && toupper((unsigned char)*a) == toupper((unsigned char)*b)) {
    a++;
    b++;
  }
  return (signed char)*a - (signed char)*b;
}
