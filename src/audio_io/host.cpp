#include <atomic>
#include <mutex>

#include "audio_io/device.hpp"
#include "audio_io/pulse_host.hpp"

namespace morvane::audio_io {
namespace {

std::mutex g_mutex;
std::shared_ptr<Host> g_host;

}  // namespace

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
