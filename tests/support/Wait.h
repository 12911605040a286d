// Waiting in tests for an observable effect, with a deadline rather than a
// blind sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` every 10 ms until it holds or `seconds` pass; tells whether it
// held.
inline bool waitUntil(const std::function<bool()>& done, double seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
