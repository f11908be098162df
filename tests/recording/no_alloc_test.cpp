// Records through the fake device in a binary whose operator new and delete abort when called
// inside the input callback: the callback must neither allocate nor free, also while it crosses
// into new capture blocks and feeds the monitor queue.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "recording/capture.hpp"
#include "support.hpp"

namespace {

void callback_check(const char* what) {
  if (!morvane::recording::in_capture_callback()) return;
  static const char prefix[] = "allocator called inside the input callback: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, "\n", 1);
  std::abort();
}

void* checked_new(size_t n) {
  callback_check("operator new");
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void checked_delete(void* p) {
  if (p) callback_check("operator delete");
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return checked_new(n); }
void* operator new[](size_t n) { return checked_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  callback_check("operator new");
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  callback_check("operator new[]");
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { checked_delete(p); }
void operator delete[](void* p) noexcept { checked_delete(p); }
void operator delete(void* p, size_t) noexcept { checked_delete(p); }
void operator delete[](void* p, size_t) noexcept { checked_delete(p); }

namespace morvane::recording {
namespace {

using fixtures::Rig;
using namespace std::chrono_literals;

TEST(InputCallback, TheGuardCatchesAnAllocation) {
  EXPECT_DEATH(
      {
        set_in_capture_callback(true);
        auto* p = new int(1);
        set_in_capture_callback(false);
        delete p;
      },
      "allocator called inside the input callback");
}

TEST(InputCallback, RecordsAndMonitorsWithoutAllocating) {
  Rig rig;
  audio_io::FakeDeviceSpec i16;
  i16.name = "Field Recorder";
  i16.input = audio_io::DeviceConfig{2, 44100, audio_io::SampleFormat::I16};
  rig.host->add_device(i16);
  json::Value args = json::Value::object();
  args["device"] = "Field Recorder";
  args["monitor"] = true;
  ASSERT_TRUE(rig.call("start_recording", args).ok);
  // Five seconds in 441-frame buffers: many capture blocks, the monitor bound reached, and the
  // input resampled to the engine's 48 kHz for monitoring.
  const auto input = fixtures::tone(44100 * 5, {0.5f, 0.25f}, 44100);
  for (size_t i = 0; i < input.size(); i += 441 * 2 * 10) {
    std::vector<float> part(input.begin() + i,
                            input.begin() + std::min(input.size(), i + 441 * 2 * 10));
    for (size_t j = 0; j < part.size(); j += 441 * 2) {
      std::vector<float> buf(part.begin() + j, part.begin() + std::min(part.size(), j + 882));
      rig.host->pump(buf.size() / 2, &buf);
    }
    std::this_thread::sleep_for(1ms);
  }
  auto stopped = rig.call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.text;
  auto info = json::parse(stopped.text, false).value();
  EXPECT_EQ(info["channels"], 2);
  EXPECT_DOUBLE_EQ(info["durationSec"].get<double>(), 5.0);
}

}  // namespace
}  // namespace morvane::recording
