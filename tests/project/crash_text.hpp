// The two project texts the crash test alternates between: valid JSON naming one media file,
// padded to `bytes` with one repeated letter.
#pragma once

#include <string>

namespace morvane::testing {

inline std::string crash_text(char fill, size_t bytes) {
  std::string head =
      std::string("{\"name\":\"crash\",\"media\":\"/m/take-") + fill + ".wav\",\"pad\":\"";
  std::string tail = "\"}";
  size_t pad = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  return head + std::string(pad, fill) + tail;
}

}  // namespace morvane::testing
