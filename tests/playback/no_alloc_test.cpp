// Plays through the fake device in a binary whose allocator aborts when it is called from
// inside an output stream's data callback: every allocation and every free there is a fault.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <map>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_io/fake_host.hpp"
#include "djfx/djfx.hpp"
#include "playback/loudness.hpp"
#include "playback/output_device.hpp"
#include "playback/output_render.hpp"
#include "playback/render_ahead.hpp"
#include "engine/hooks.hpp"
#ifdef MORVANE_NO_ALLOC_LV2
#include "plugins/audio_unit.hpp"
#include "plugins/engine_host.hpp"
#include "plugins/lv2_host.hpp"
#endif
#include "support.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// glibc's own lock, under the version it is exported as (only the plain name is the default).
__asm__(".symver __pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
int __pthread_mutex_lock(pthread_mutex_t*);

static void say(const char* text) { (void)!syscall(SYS_write, 2, text, std::strlen(text)); }

static void audio_thread_check(const char* what) {
  if (!morvane::playback::in_audio_callback()) return;
  say("allocator called on the audio thread: ");
  say(what);
  say("\n");
  std::abort();
}

static void audio_thread_forbids(const char* what) {
  if (!morvane::playback::in_audio_callback()) return;
  say("forbidden call on the audio thread: ");
  say(what);
  say("\n");
  std::abort();
}

// Writing, waiting for a lock and mapping memory are as forbidden there as allocating.
ssize_t write(int fd, const void* buf, size_t n) {
  audio_thread_forbids("write");
  return syscall(SYS_write, fd, buf, n);
}
int pthread_mutex_lock(pthread_mutex_t* m) {
  audio_thread_forbids("pthread_mutex_lock");
  return __pthread_mutex_lock(m);
}
void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  audio_thread_forbids("mmap");
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  audio_thread_forbids("mmap");
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}
int fprintf(FILE* f, const char* format, ...) {
  audio_thread_forbids("fprintf");
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(f, format, ap);
  va_end(ap);
  return r;
}
int __fprintf_chk(FILE* f, int, const char* format, ...) {
  audio_thread_forbids("fprintf");
  va_list ap;
  va_start(ap, format);
  int r = vfprintf(f, format, ap);
  va_end(ap);
  return r;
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

#ifndef MORVANE_NO_ALLOC_LV2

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

TEST(AudioThread, TheGuardCatchesWritesLocksAndMaps) {
  std::mutex m;
  EXPECT_DEATH(
      {
        set_in_audio_callback(true);
        m.lock();
      },
      "forbidden call on the audio thread: pthread_mutex_lock");
  EXPECT_DEATH(
      {
        set_in_audio_callback(true);
        (void)!write(1, "x", 1);
      },
      "forbidden call on the audio thread: write");
  EXPECT_DEATH(
      {
        set_in_audio_callback(true);
        (void)mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      },
      "forbidden call on the audio thread: mmap");
  EXPECT_DEATH(
      {
        set_in_audio_callback(true);
        std::fprintf(stderr, "%d\n", 1);
      },
      "forbidden call on the audio thread: fprintf");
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

struct Case {
  size_t buffer;    // frames per device callback
  uint16_t channels;  // device channels
  bool ahead = false;  // the device shares its callback thread: the mix renders ahead
};

// Plays the whole graph (every clip and DJ span kind) through a device with the given buffer
// and channel count: seeks into later clips, shuttle at rate 8 both ways, a scrub grain, a
// graph that shrinks and changes its bus count, all under the guard.
void play_everything(const Case& c) {
  djfx::install_span_effects();
  auto host = std::make_shared<audio_io::FakeHost>();
  audio_io::set_host(host);
  audio_io::FakeDeviceSpec spec;
  spec.name = "Speakers";
  spec.output = audio_io::DeviceConfig{c.channels, 48000, audio_io::SampleFormat::F32};
  spec.shared_callback_thread = c.ahead;
  host->add_device(spec);
  host->set_default_output("Speakers");

  constexpr double kLen = 4.0;
  auto engine = std::make_shared<engine::EngineShared>();
  auto src = fixtures::sine_source(440.0, 0.4f, kLen);
  engine->publish_graph(fixtures::full_graph(src, 6, kLen));
  // Rendering ahead, the stream is built here so that each pump can wait for the render
  // thread to fill the ring again: every request below is then rendered, none skipped.
  std::unique_ptr<audio_io::Stream> stream;
  RenderAhead* ahead = nullptr;
  std::optional<OutputSupervisor> sup;
  if (c.ahead) {
    auto built = build_output_stream(*host->default_output_device(), {c.channels, 48000, 0},
                                     audio_io::SampleFormat::F32, engine);
    ASSERT_TRUE(built.ok()) << built.error();
    stream = std::move(*built);
    ASSERT_TRUE(stream->play().ok());
    ahead = render_ahead_of(*stream);
    ASSERT_NE(ahead, nullptr);
  } else {
    sup.emplace(engine);
    sup->pass();
    ASSERT_TRUE(engine->output_available);
  }
  *engine->loudness_meter.lock() = make_loudness_meter(48000);
  engine->playing = true;

  auto pump = [&] {
    host->pump(c.buffer);
    if (!ahead) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ahead->blocks_rendered() < ahead->blocks_consumed() + ahead->blocks() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  };
  // Pumps about `seconds` of output (at least one callback).
  auto play = [&](double seconds) {
    const size_t calls = std::max<size_t>(size_t(seconds * 48000) / c.buffer, 1);
    for (size_t i = 0; i < calls; ++i) pump();
  };
  // Pumps until the preparer's graph is in the live mixer.
  auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(done());
  };
  until([&] { return engine->position_sec > 0.0; });

  // Straight through the start, then into each later clip and span.
  play(0.2);
  for (double at : {0.35, 0.45, 1.2, 2.05, 2.45, 2.9, 3.3, 3.45}) {
    engine->pending_seek_us = int64_t(at * 1e6);
    engine->playing = true;
    play(0.1);
  }
  engine->pending_seek_us = 0;
  engine->playing = true;
  engine->play_rate = 8.0;
  play(0.1);
  engine->play_rate = -8.0;
  play(0.05);
  engine->play_rate = 1.0;

  // A smaller graph with three buses, then one bus. A graph is in the live mixer once the one
  // before it has been handed back and freed.
  auto replace = [&](std::unique_ptr<engine::EngineGraph> g) {
    std::weak_ptr<const engine::EngineGraph> old = engine->load_graph();
    engine->publish_graph(std::move(g));
    engine->pending_seek_us = 1'000'000;
    engine->playing = true;
    until([&] { return old.expired(); });
    play(0.1);
  };
  {
    auto g = fixtures::full_graph(src, 3, kLen);
    g->buses.push_back(g->buses[0]);
    replace(std::move(g));
  }
  {
    auto g = fixtures::full_graph(src, 2, kLen);
    g->buses.resize(1);
    for (auto& t : g->tracks) {
      t.sends.resize(1);
      t.output_bus.reset();
    }
    replace(std::move(g));
  }

  // Stopped: a scrub grain.
  engine->playing = false;
  engine->position_sec = 0.5;
  engine->pending_seek_us = 500'000;
  engine->scrub_frames_left = 8640;
  engine->scrubbing = true;
  play(0.1);
  if (ahead) {
    EXPECT_GT(ahead->blocks_rendered(), 0u);
  }
  stream.reset();
  sup.reset();
  audio_io::set_host(nullptr);
}

class EveryPath : public ::testing::TestWithParam<Case> {};

TEST_P(EveryPath, NothingOnTheAudioThreadAllocatesWritesLocksOrMaps) {
  play_everything(GetParam());
  EXPECT_FALSE(::testing::Test::HasFatalFailure());
}

INSTANTIATE_TEST_SUITE_P(
    AudioThread, EveryPath,
    ::testing::Values(Case{1, 2}, Case{8192, 2}, Case{16384, 2}, Case{256, 1}, Case{16384, 1},
                      Case{512, 6}, Case{16384, 6}, Case{240, 2, true}, Case{16384, 2, true},
                      Case{512, 6, true}),
    [](const ::testing::TestParamInfo<Case>& i) {
      return "Buffer" + std::to_string(i.param.buffer) + "Channels" +
             std::to_string(i.param.channels) + (i.param.ahead ? "RenderedAhead" : "");
    });

// An insert that allocates while it renders.
class AllocatingInsert : public engine::Insert {
 public:
  uint32_t latency() const override { return 0; }
  void render(float*, size_t) noexcept override {
    static void* (*volatile allocate)(size_t) = std::malloc;
    static void (*volatile release)(void*) = std::free;
    release(allocate(64));
  }
  void apply_parameters(const std::map<std::string, float>&) override {}
  void reset() noexcept override {}
};
class AllocatingHost : public engine::InsertHost {
 public:
  Result<std::unique_ptr<engine::Insert>> create(const engine::AudioUnitSpec&,
                                                 float) const override {
    return std::unique_ptr<engine::Insert>(new AllocatingInsert());
  }
};

// Plays a track with that insert through a device that shares its callback thread.
void play_allocating_insert() {
  static AllocatingHost allocating;
  engine::install_insert_host(&allocating);
  auto host = std::make_shared<audio_io::FakeHost>();
  audio_io::set_host(host);
  audio_io::FakeDeviceSpec spec;
  spec.name = "Pulse";
  spec.output = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::F32};
  spec.shared_callback_thread = true;
  host->add_device(spec);
  host->set_default_output("Pulse");
  auto engine = std::make_shared<engine::EngineShared>();
  auto g = fixtures::plain_graph(fixtures::sine_source(440.0, 0.4f, 4.0), 4.0);
  g->tracks[0].audio_units.push_back({"aufx", "allo", "Test", {}});
  engine->publish_graph(std::move(g));
  engine->playing = true;
  auto stream = build_output_stream(*host->default_output_device(), {2, 48000, 0},
                                    audio_io::SampleFormat::F32, engine);
  if (stream.ok()) (void)(*stream)->play();
  // The device's side only copies; the render thread meets the insert.
  for (int i = 0; i < 2000; ++i) {
    host->pump(240);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(AudioThread, TheGuardIsOnOnTheRenderThreadOfADeviceThatSharesItsCallbackThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(play_allocating_insert(), "allocator called on the audio thread: malloc");
}

#else  // MORVANE_NO_ALLOC_LV2

// One real LV2 insert (x42's balance) on a playing track: new parameter values for the kept
// insert, some of them keys it does not have or values that are not finite, then seeks in
// consecutive blocks, all under the guard.
TEST(AudioThread, ALiveLv2InsertTakesNewValuesAndSeeksWithoutAllocating) {
  plugins::install_engine_insert_host();
  auto host = std::make_shared<audio_io::FakeHost>();
  audio_io::set_host(host);
  audio_io::FakeDeviceSpec spec;
  spec.name = "Speakers";
  spec.output = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::F32};
  host->add_device(spec);
  host->set_default_output("Speakers");

  const char* uri = "http://gareus.org/oss/lv2/balance";
  auto with_values = [&](const media::SourcePtr& src, std::map<std::string, float> values) {
    auto g = fixtures::plain_graph(src, 4.0);
    g->tracks[0].audio_units = {{"aufx", plugins::four_char_code_text(plugins::lv2_subtype_code(uri)),
                                 plugins::four_char_code_text(plugins::lv2_manufacturer_code(uri)),
                                 std::move(values)}};
    return g;
  };
  auto engine = std::make_shared<engine::EngineShared>();
  auto src = fixtures::sine_source(440.0, 0.4f, 4.0);
  engine->publish_graph(with_values(src, {{"0", -6.0f}}));
  OutputSupervisor sup(engine);
  sup.pass();
  ASSERT_TRUE(engine->output_available);
  engine->playing = true;
  auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
      host->pump(256);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(done());
  };
  until([&] { return engine->position_sec > 0.0; });
  for (int i = 0; i < 20; ++i) host->pump(256);
  // The peak is held until read: each reading takes what came since the one before.
  const float before = engine->peak_left.exchange(0.0f);
  ASSERT_GT(before, 0.1f);

  std::weak_ptr<const engine::EngineGraph> old = engine->load_graph();
  engine->publish_graph(with_values(
      src, {{"0", -20.0f}, {"999", 1.0f}, {"latency", 1.0f}, {"5", std::nanf("")}}));
  until([&] { return old.expired(); });
  engine->peak_left.store(0.0f);
  for (int i = 0; i < 20; ++i) host->pump(256);
  EXPECT_LT(engine->peak_left.load(), before * 0.3f);  // the new trim is heard
  for (int i = 0; i < 4; ++i) {
    engine->pending_seek_us = 1'000'000;
    host->pump(256);
  }
  for (int i = 0; i < 20; ++i) host->pump(256);
  audio_io::set_host(nullptr);
}

#endif  // MORVANE_NO_ALLOC_LV2

}  // namespace
