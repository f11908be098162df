// Plays through the fake device in a binary whose allocator aborts when it is called from
// inside an output stream's data callback: every allocation and every free there is a fault.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio_io/fake_host.hpp"
#include "djfx/djfx.hpp"
#include "playback/loudness.hpp"
#include "playback/output_device.hpp"
#include "playback/output_render.hpp"
#include "support.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

static void audio_thread_check(const char* what) {
  if (!morvane::playback::in_audio_callback()) return;
  static const char prefix[] = "allocator called on the audio thread: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, "\n", 1);
  std::abort();
}

void* malloc(size_t n) {
  audio_thread_check("malloc");
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  audio_thread_check("calloc");
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  audio_thread_check("realloc");
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p) audio_thread_check("free");
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  audio_thread_check("memalign");
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
  audio_thread_check("aligned_alloc");
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  audio_thread_check("posix_memalign");
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

using namespace morvane;
using namespace morvane::playback;
using namespace std::chrono_literals;

namespace {

TEST(AudioThread, TheGuardCatchesAnAllocation) {
  EXPECT_DEATH(
      {
        set_in_audio_callback(true);
        void* p = std::malloc(16);
        set_in_audio_callback(false);
        std::free(p);
      },
      "allocator called on the audio thread");
}

TEST(AudioThread, PlaysEveryEffectWithoutAllocating) {
  djfx::install_span_effects();
  auto host = std::make_shared<audio_io::FakeHost>();
  audio_io::set_host(host);
  audio_io::FakeDeviceSpec spec;
  spec.name = "Speakers";
  spec.output = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::I16};
  host->add_device(spec);
  host->set_default_output("Speakers");

  auto engine = std::make_shared<engine::EngineShared>();
  auto src = fixtures::sine_source(440.0, 0.4f, 4.0);
  engine->publish_graph(fixtures::full_graph(src, 16, 4.0));
  {
    OutputSupervisor sup(engine);
    sup.pass();
    ASSERT_TRUE(engine->output_available);
    *engine->loudness_meter.lock() = make_loudness_meter(48000);
    engine->playing = true;
    engine->monitoring = true;
    engine->monitor_channels = 2;

    auto pump_until_playing = [&] {
      const double start = engine->position_sec;
      for (int i = 0; i < 2000 && engine->position_sec == start; ++i) {
        host->pump(256);
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_NE(engine->position_sec, start);
    };
    pump_until_playing();
    for (int i = 0; i < 200; ++i) {
      if (i % 10 == 0) {
        auto q = engine->monitor_ring.lock();
        for (int k = 0; k < 512; ++k) q->push(0.01f);
      }
      if (i == 40) engine->pending_seek_us = 1'000'000;  // seek while playing
      if (i == 60) engine->play_rate = 3.0;              // shuttle
      if (i == 80) engine->play_rate = -2.0;             // reverse
      if (i == 100) {
        engine->play_rate = 1.0;
        engine->preview_gain[2] = 0.5f;
        engine->preview_pan[2] = -1.0f;
      }
      if (i == 120) {  // a new graph while playing: one track's delay changes, one track more
        auto g = fixtures::full_graph(src, 17, 4.0);
        g->tracks[0].delay->time_ms = 300.0f;
        engine->publish_graph(std::move(g));
      }
      if (i == 150) {  // stopped: a scrub grain
        engine->playing = false;
        engine->position_sec = 0.5;
        engine->pending_seek_us = 500'000;
        engine->scrub_frames_left = 8640;
        engine->scrubbing = true;
      }
      host->pump(i % 3 == 0 ? 256 : 512);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(std::isnan(engine->lufs_integrated.load()));
    EXPECT_GT(engine->track_meter_peaks[16].load(), 0.0f);  // the added track was adopted
  }
  audio_io::set_host(nullptr);
}

}  // namespace
