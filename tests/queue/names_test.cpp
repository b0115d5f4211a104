// tests/queue/names_test.cpp — the names of the spool's own files.
#include <gtest/gtest.h>

#include <string>

#include "queue/names.h"
#include "tests/fakes/temp_root.h"

namespace {

TEST(SpoolNames, PrefixAndLettersAndDigits) {
  struct Case {
    const char *name;
    bool valid;
  };
  const Case cases[] = {
      {"D.aB3xY9", true},
      {"D.a", true},
      {"D.", false},
      {"D", false},
      {"C.aB3xY9", false},
      {"D.aB3/../x", false},
      {"D.aB3.x", false},
      {"D.aB3-x", false},
      {"D.0123456789012345678901234567890a", true},    // 32 characters
      {"D.0123456789012345678901234567890ab", false},  // 33
  };
  for (const Case &c : cases) EXPECT_EQ(spoolNameIs(c.name, "D."), c.valid) << c.name;
}

TEST(SpoolNames, DataPathsOnlyInTheDataSpool) {
  TempRoot root;
  std::string data = root.dir() + "/var/spool/mailq/data";
  struct Case {
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {data + "/D.aB3xY9", true},
      {data + "/C.aB3xY9", false},
      {data + "/sub/D.aB3xY9", false},
      {data + "/../data/D.aB3xY9", false},
      {data + "x/D.aB3xY9", false},
      {data + "/", false},
      {data, false},
      {"/etc/shadow", false},
      {"D.aB3xY9", false},
      {data + "/D.a" + std::string(1, '\0') + "b", false},
  };
  for (const Case &c : cases) EXPECT_EQ(spoolDataPathValid(c.path), c.valid) << c.path;
}

}  // namespace
