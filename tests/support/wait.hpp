// Polls a condition that another thread (a sound server, a device) makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace morvane::testing {

// True as soon as `pred` holds; checks every 10 ms for at most `limit`.
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace morvane::testing
