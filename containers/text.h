// containers/text.h — small text helpers shared by every module.
//
// formatBounded is the one place that knows how a text too long for its
// buffer is cut: it always NUL-terminates inside the buffer and never writes
// past it. formatLine does the same for a buffer that must end with a newline.
// compareNoCase is the program's case-insensitive comparison; traceWord
// renders a pointer for the "0x%x" of the debug traces.
#ifndef BERTHD_CONTAINERS_TEXT_H
#define BERTHD_CONTAINERS_TEXT_H

#include <cstddef>
#include <cstdint>

// snprintf into buf of size bytes; a longer text is cut. Returns the length
// actually stored (never more than size - 1).
size_t formatBounded(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// As formatBounded, but when the text was cut the last stored character is
// replaced by a newline, so that a line that must end with one still does.
size_t formatLine(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Walks both strings while a's character is not NUL and both are equal after
// toupper; returns a's current character minus b's, as signed 8-bit values.
// Zero exactly when the strings are equal ignoring case.
int compareNoCase(const char *a, const char *b);

// A pointer as the traces print it with "0x%x": its low 32 bits.
inline unsigned traceWord(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// The same for a function pointer.
template <typename Func>
unsigned traceFunc(Func f) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(f));
}

#endif
