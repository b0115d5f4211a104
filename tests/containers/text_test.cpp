// tests/containers/text_test.cpp — bounded formatting and compareNoCase.
#include "containers/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks compareNoCase and the two bounded formatters against tables of cases that sit on their
// edges: where a comparison stops, and where a buffer is just large enough or one byte too small.
TEST(CompareNoCase, RawSignedDifferenceWhereTheWalkStops) {
  struct Case {
    const char *a;
    const char *b;
    int result;
  };
  const Case cases[] = {
      {"", "", 0},
      {"HELO", "helo", 0},
      {"aB", "Ab", 0},
      {"a", "B", 'a' - 'B'},  // raw characters, not folded: 97 - 66
      {"abc", "abd", 'c' - 'd'},
      {"abc", "ab", 'c'},
      {"ab", "abc", -'c'},
      {"", "x", -'x'},
      {"\xff", "a", -1 - 'a'},  // signed 8-bit
      {"\xe9", "\xc9", -23 - -55},
  };
  for (const Case &c : cases)
    EXPECT_EQ(compareNoCase(c.a, c.b), c.result) << c.a << " / " << c.b;
}

// formatLine gives up text to keep the newline. With size 6, formatBounded stores all of "hello",
// while formatLine stores "hell", the newline and the terminator.
TEST(Format, CutsInsideTheBufferAndReportsTheStoredLength) {
  struct Case {
    bool line;
    size_t size;
    const char *text;  // formatted as "%s\n" when line, else "%s"
    const char *stored;
    size_t length;
  };
  const Case cases[] = {
      {false, 16, "hello", "hello", 5},  {false, 6, "hello", "hello", 5},
      {false, 5, "hello", "hell", 4},    {false, 1, "hello", "", 0},
      {false, 0, "hello", nullptr, 0},  // nothing written at all
      {true, 16, "hello", "hello\n", 6}, {true, 7, "hello", "hello\n", 6},
      {true, 6, "hello", "hell\n", 5},   {true, 5, "hello", "hel\n", 4},
      {true, 2, "hello", "\n", 1},       {true, 1, "hello", "", 0},
      {true, 0, "hello", nullptr, 0},
  };
  for (const Case &c : cases) {
    char buf[32];
    // The fill makes a stray write visible: the bytes from c.size on must still be 'X', which for
    // size 0 means the whole buffer.
    memset(buf, 'X', sizeof buf);
    size_t length = c.line ? formatLine(buf, c.size, "%s\n", c.text)
                           : formatBounded(buf, c.size, "%s", c.text);
    std::string where =
        std::string(c.line ? "line " : "bounded ") + std::to_string(c.size);
    EXPECT_EQ(length, c.length) << where;
    if (c.stored != nullptr) {
      EXPECT_STREQ(buf, c.stored) << where;
    }
    for (size_t i = c.size; i < sizeof buf; i++)
      ASSERT_EQ(buf[i], 'X') << where << " wrote past the buffer at " << i;
  }
}

TEST(Format, FormatsArguments) {
  char buf[64];
  // The length leaves out the terminator: 3 for "250", 1 for the space, 3 for "a@b", 3 dots and 1
  // for '!' make 11.
  EXPECT_EQ(formatBounded(buf, sizeof buf, "%d %s...%c", 250, "a@b", '!'), 11u);
  EXPECT_STREQ(buf, "250 a@b...!");
}

}  // namespace
