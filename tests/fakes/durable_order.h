// tests/fakes/durable_order.h — checks a writer's recorded durable steps
// (tests/fakes/sync_spy.h) against its rules of order: "this must be on disk
// before that becomes visible".
//
// A rule names two steps, each by its kind and a text that its path or new
// name contains (or by a mark the test recorded). It holds when the later
// step happens, and each time it happens the earlier one has happened (as
// often as the rule asks) since the later one's previous time. So a sync
// that is removed, moved after the step it guards, or made on another file
// breaks the rule; so does a visible step of another kind (a plain rename
// in place of an exclusive one).
#ifndef BERTHD_TESTS_DURABLE_ORDER_H
#define BERTHD_TESTS_DURABLE_ORDER_H

#include <string>
#include <vector>

#include "tests/fakes/sync_spy.h"

// A step as a rule names it: its kind and a text in its path or new name
// (a text that ends in "$": at the end of it).
struct StepIs {
  DurableStep step = DurableStep::kSyncFile;
  std::string text;
  std::string mark;  // set: the test's mark of that text instead

  bool matches(const SyncSpy::Step &s) const {
    if (!mark.empty()) return s.mark == mark;
    if (!s.mark.empty() || s.step != step) return false;
    return has(s.path) || has(s.to);
  }
  bool has(const std::string &path) const {
    if (text.empty() || text.back() != '$') return path.find(text) != std::string::npos;
    const size_t length = text.size() - 1;
    return path.size() >= length &&
           path.compare(path.size() - length, length, text, 0, length) == 0;
  }
};

inline StepIs syncFile(const std::string &text) {
  return {DurableStep::kSyncFile, text, ""};
}
inline StepIs syncData(const std::string &text) {
  return {DurableStep::kSyncData, text, ""};
}
inline StepIs syncDir(const std::string &text) {
  return {DurableStep::kSyncDirectory, text, ""};
}
inline StepIs renamed(const std::string &text) {
  return {DurableStep::kRename, text, ""};
}
inline StepIs renamedExclusive(const std::string &text) {
  return {DurableStep::kRenameExclusive, text, ""};
}
inline StepIs removed(const std::string &text) {
  return {DurableStep::kRemove, text, ""};
}
inline StepIs linked(const std::string &text) { return {DurableStep::kLink, text, ""}; }
inline StepIs marked(const std::string &text) {
  return {DurableStep::kSyncFile, "", text};
}

struct OrderRule {
  StepIs first;
  StepIs then;
  int times = 1;  // how often `first` comes before each `then`
};

inline std::string describe(const StepIs &s) {
  static const char *const kinds[] = {"sync file", "sync data",        "sync directory",
                                      "rename",    "exclusive rename", "link",
                                      "remove"};
  if (!s.mark.empty()) return "mark " + s.mark;
  return std::string(kinds[static_cast<int>(s.step)]) + " ~" + s.text;
}

inline std::string describe(const SyncSpy::Step &s) {
  if (!s.mark.empty()) return "  mark " + s.mark + "\n";
  StepIs kind{s.step, s.path, ""};
  return "  " + describe(kind) + (s.to.empty() ? "" : " -> " + s.to) + "\n";
}

// The rules that the steps break, each with the steps as recorded; "" when
// all of them hold.
inline std::string orderBroken(const std::vector<SyncSpy::Step> &steps,
                               const std::vector<OrderRule> &rules) {
  std::string broken;
  for (const OrderRule &rule : rules) {
    int seen = 0;
    bool happened = false;
    bool kept = true;
    for (const SyncSpy::Step &step : steps) {
      if (rule.then.matches(step)) {
        happened = true;
        if (seen < rule.times) kept = false;
        seen = 0;
      } else if (rule.first.matches(step)) {
        ++seen;
      }
    }
    if (!happened || !kept)
      broken += describe(rule.first) + " before " + describe(rule.then) +
                (happened ? ": broken\n" : ": the later step never happened\n");
  }
  if (broken.empty()) return "";
  std::string all = broken + "steps:\n";
  for (const SyncSpy::Step &step : steps) all += describe(step);
  return all;
}

#endif
