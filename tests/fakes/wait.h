// tests/fakes/wait.h — waiting for an event of another thread or process:
// a condition looked at until it holds or its deadline passes.
//
// A test orders its steps by such events (a file that appears, a count that
// moves, a process that ends), never by a pause long enough on a quiet
// machine. A test that shows that something does not happen needs a window
// of time instead; it names that window and says why it is enough.
#ifndef BERTHD_TESTS_WAIT_H
#define BERTHD_TESTS_WAIT_H

#include <algorithm>
#include <chrono>
#include <thread>

inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// Calls done() until it returns true or `limit` has passed; whether it did.
// The first looks come quickly, later ones every 20 ms.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause{100};
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

#endif
