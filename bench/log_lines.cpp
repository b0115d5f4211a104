// bench/log_lines.cpp — the cost of one activity-log line.
//
// Each case logs into a weekday file under a temporary root, as the daemon
// does, with the system's local time (TZ unset, so the zone file is the
// system's). "SystemLogger" cases go through the real openlog/syslog pair;
// on a host without a system logger that is the cost of finding it missing.
// "NoLogger" cases replace the logger with a function that does nothing,
// which leaves the formatting and the file write. "Masked" logs a kind of
// event the mask leaves out. Run:
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBERTHD_BENCH=ON
//   cmake --build build-bench --target bench_log_lines
//   build-bench/bench/bench_log_lines
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "platform/paths/paths.h"
#include "platform/syslog/syslog.h"
#include "runtime/settings.h"

namespace {

namespace fs = std::filesystem;

// A root with a log directory, made once and removed at exit.
struct BenchRoot {
  BenchRoot() {
    char dir[] = "/tmp/berthd-bench-log-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    path = dir;
    setenv("BERTHD_ROOT", dir, 1);
    pathsReset();
    fs::create_directories(pathLogDir());
    unsetenv("TZ");
    USE_LOG_FILES = 1;
    USE_OSM = 0;
  }
  ~BenchRoot() { fs::remove_all(path); }
  std::string path;
};

BenchRoot &root() {
  static BenchRoot r;
  return r;
}

const char kText[] = "incoming message from <someone@example.test> via 127.0.0.1.";

void useLogger(bool system) {
  if (system) {
    sysLogSet(nullptr, nullptr);
  } else {
    sysLogSet([](const char *, int, int) {}, [](int, const char *) {});
  }
}

void logLines(benchmark::State &state, bool systemLogger, int mask) {
  root();
  useLogger(systemLogger);
  LOG_MASK = mask;
  for (auto _ : state) benchmark::DoNotOptimize(logMessage(kText, LOG_BIT_INCOMING));
  // Keeps the weekday file small between runs.
  for (const auto &entry : fs::directory_iterator(pathLogDir())) fs::remove(entry);
}

void SystemLogger(benchmark::State &state) { logLines(state, true, 7); }
void NoLogger(benchmark::State &state) { logLines(state, false, 7); }
void Masked(benchmark::State &state) { logLines(state, true, LOG_BIT_ERRORS); }

BENCHMARK(SystemLogger);
BENCHMARK(NoLogger);
BENCHMARK(Masked);

}  // namespace

BENCHMARK_MAIN();
