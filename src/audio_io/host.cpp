#include <time.h>

#include <atomic>
#include <mutex>

#include "audio_io/device.hpp"
#include "audio_io/pulse_host.hpp"

namespace morvane::audio_io {
namespace {

std::mutex g_mutex;
std::shared_ptr<Host> g_host;
thread_local CallbackTiming t_timing;
thread_local bool t_timing_set = false;

}  // namespace

int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

CallbackTiming callback_timing() noexcept {
  if (t_timing_set) return t_timing;
  return CallbackTiming{monotonic_ns(), 0.0, false};
}

void set_callback_timing(const CallbackTiming& timing) noexcept {
  t_timing = timing;
  t_timing.from_layer = true;
  t_timing_set = true;
}

void clear_callback_timing() noexcept { t_timing_set = false; }

std::shared_ptr<Host> host_ptr() {
  std::lock_guard lk(g_mutex);
  if (!g_host) g_host = make_pulse_host();
  return g_host;
}

Host& host() { return *host_ptr(); }

void set_host(std::shared_ptr<Host> h) {
  std::lock_guard lk(g_mutex);
  g_host = std::move(h);
}

}  // namespace morvane::audio_io
