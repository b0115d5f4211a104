// tests/queue/names_test.cpp — the names of the spool's own files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// A forked child draws names of its own, not the ones its parent draws next.
TEST(SpoolNames, ForkedChildDrawsOtherNames) {
  char *before = spoolName("/spool", "D.");  // the parent's generator is seeded
  ASSERT_NE(before, nullptr);
  free(before);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char *name = spoolName("/spool", "D.");
    size_t length = name ? strlen(name) : 0;
    _exit(name && write(fds[1], name, length) == static_cast<ssize_t>(length) ? 0 : 1);
  }
  close(fds[1]);
  char got[64] = {};
  ssize_t n = read(fds[0], got, sizeof got - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  char *mine = spoolName("/spool", "D.");
  ASSERT_NE(mine, nullptr);
  EXPECT_STRNE(mine, got);
  free(mine);
}

// A taken name is replaced by a fresh one, up to the tries given; any other
// failure ends the claim at once, with the name it failed on.
TEST(SpoolNames, ClaimRetriesOnlyTakenNames) {
  struct Script {
    std::vector<int> errors;  // the claim's errno, call by call; 0: claimed
    std::vector<std::string> offered;
  };
  SpoolClaimFunc claim = [](const char *path, void *arg) {
    auto *script = static_cast<Script *>(arg);
    script->offered.emplace_back(path);
    int error = script->errors[script->offered.size() - 1];
    errno = error;
    return error == 0 ? 0 : -1;
  };
  struct Case {
    std::vector<int> errors;
    int result;
    int error;  // errno when result is -1
    size_t calls;
  };
  const Case cases[] = {
      {{0}, 0, 0, 1},
      {{EEXIST, EEXIST, 0}, 0, 0, 3},
      {{EEXIST, EEXIST, EEXIST}, -1, EEXIST, 3},
      {{EEXIST, EACCES}, -1, EACCES, 2},
  };
  for (const Case &c : cases) {
    Script script{c.errors, {}};
    std::string path;
    int result = spoolNameClaim("/spool", "C.", 3, claim, &script, &path);
    int error = errno;
    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
      EXPECT_EQ(error, c.error);
    }
    ASSERT_EQ(script.offered.size(), c.calls);
    EXPECT_EQ(path, script.offered.back());  // the last name tried
    EXPECT_TRUE(spoolNameIs(path.substr(strlen("/spool/")), "C.")) << path;
    if (c.calls > 1) {
      EXPECT_NE(script.offered[0], script.offered[1]);
    }
  }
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
