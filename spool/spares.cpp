// spool/spares.cpp — unnamed spool files made ahead of need (see
// spool/spares.h).
//
// Owns: the spares kept ready, one stock per spool directory (the data and
// the control directory; a third directory, as tests make them, takes the
// place of the stock used least recently, whose spares are closed). The
// stocks are shared by every event loop, under stocksMutex.
#include "spool/spares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files/durable.h"
#include "queue/names.h"
#include "spool/message.h"
#include "spool/workers.h"

namespace {

// Spares kept ready per directory, and the stock below which more are made.
constexpr size_t kSpareTarget = 32;
constexpr size_t kSpareLow = 16;
// Stocks kept: the data and the control directory.
constexpr size_t kStocks = 2;
// A name taken between its choice and its use is replaced this many times.
constexpr int kNameTries = 4;

struct Stock {
  std::string dir;
  std::vector<int> fds;
  bool making = false;       // a batch is being made
  bool unsupported = false;  // the file system makes no unnamed files
};

// Most recently used first, under stocksMutex.
std::mutex stocksMutex;
std::vector<Stock> stocks;

void closeAll(std::vector<int> &fds) {
  for (int fd : fds) (void)close(fd);  // unnamed and unwritten: nothing to lose
  fds.clear();
}

Stock &stockFor(const std::string &dir) {
  for (size_t i = 0; i < stocks.size(); ++i) {
    if (stocks[i].dir != dir) continue;
    if (i > 0) std::swap(stocks[0], stocks[i]);
    return stocks[0];
  }
  if (stocks.size() == kStocks) {
    closeAll(stocks.back().fds);
    stocks.pop_back();
  }
  stocks.insert(stocks.begin(), Stock{dir, {}, false, false});
  return stocks[0];
}

struct MakeTask : WorkTask {
  std::string dir;
  size_t count = 0;
  std::vector<int> fds;
  int error = 0;
};

void makeRun(WorkTask *base) {
  auto *task = static_cast<MakeTask *>(base);
  task->fds.reserve(task->count);
  bool modeWhole = spoolMaskNarrowed();
  while (task->fds.size() < task->count) {
    int fd = open(task->dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kSpoolFileMode);
    if (fd < 0) {
      task->error = errno;
      break;
    }
    // Unless the mask is known to leave the mode whole, it may have taken
    // bits away.
    if (!modeWhole && fchmod(fd, kSpoolFileMode) != 0) {
      task->error = errno;
      (void)close(fd);
      break;
    }
    task->fds.push_back(fd);
  }
}

void makeDone(WorkTask *base) {
  std::unique_ptr<MakeTask> task(static_cast<MakeTask *>(base));
  std::lock_guard<std::mutex> lock(stocksMutex);
  Stock *stock = nullptr;
  for (Stock &candidate : stocks)
    if (candidate.dir == task->dir) stock = &candidate;
  if (stock == nullptr) {  // a directory no longer in use
    closeAll(task->fds);
    return;
  }
  stock->making = false;
  // Not one made: this file system (or this directory) has no unnamed files;
  // other failures (no descriptors, no room) pass.
  if (task->fds.empty() &&
      (task->error == EOPNOTSUPP || task->error == EISDIR || task->error == EINVAL))
    stock->unsupported = true;
  stock->fds.insert(stock->fds.end(), task->fds.begin(), task->fds.end());
}

// spareName's claim of `path` (arg: the int *fd): the spare gets the name, or
// where there is none, or it cannot be named there, the file is created by
// that name and *fd set.
int claimName(const char *path, void *arg) {
  int *fd = static_cast<int *>(arg);
  if (*fd >= 0) {
    if (durableLink(*fd, path) == 0) return 0;
    if (errno == EEXIST) return -1;
    // A spare that cannot be named here (another file system in the
    // directory's place, no descriptor directory): made by name instead.
    (void)close(*fd);
    *fd = -1;
  }
  *fd = spoolOpen(path);
  return *fd >= 0 ? 0 : -1;
}

}  // namespace

int spareTake(const std::string &dir) {
  std::lock_guard<std::mutex> lock(stocksMutex);
  Stock &stock = stockFor(dir);
  int fd = -1;
  if (!stock.fds.empty()) {
    fd = stock.fds.back();
    stock.fds.pop_back();
  }
  if (!stock.making && !stock.unsupported && stock.fds.size() < kSpareLow) {
    auto *task = new MakeTask;
    task->dir = dir;
    task->count = kSpareTarget - stock.fds.size();
    stock.making = true;
    // Before the removals waiting: a session may wait for a spare soon.
    spoolBackground().submit(task, makeRun, makeDone, true);
  }
  return fd;
}

int spareName(int *fd, const std::string &dir, const char *prefix, std::string *path) {
  return spoolNameClaim(dir.c_str(), prefix, kNameTries, claimName, fd, path);
}
