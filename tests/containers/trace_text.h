// tests/containers/trace_text.h — the expected text of a debug trace, built
// with the same "0x%x" rendering of pointers (traceWord, traceFunc) that the
// containers use.
#ifndef BERTHD_TESTS_CONTAINERS_TRACE_TEXT_H
#define BERTHD_TESTS_CONTAINERS_TRACE_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "containers/text.h"

inline std::string traceText(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
inline std::string traceText(const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

#endif
