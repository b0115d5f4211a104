// tests/queue/names_test.cpp — the names of the spool's own files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// A name is the directory, the prefix and six letters and digits, whatever
// $TMPDIR says; two names in a row differ.
TEST(SpoolNames, FreshNamesLieInTheDirectory) {
  TempRoot root;
  std::string dir = pathDataSpool();
  setenv("TMPDIR", root.dir().c_str(), 1);
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    char *name = spoolName(dir.c_str(), "D.");
    ASSERT_NE(name, nullptr);
    names.push_back(name);
    free(name);
  }
  unsetenv("TMPDIR");
  for (const std::string &name : names) {
    ASSERT_EQ(name.rfind(dir + "/", 0), 0u) << name;
    std::string file = name.substr(dir.size() + 1);
    EXPECT_TRUE(spoolNameIs(file, "D.")) << file;
    EXPECT_EQ(file.size(), 8u) << file;
  }
  EXPECT_NE(names[0], names[1]);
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
