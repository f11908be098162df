// The live render callback.
//   RenderCallback64Tracks/F: render_output for one device buffer of F frames at 48 kHz with 64
//     tracks of the full chain (clip fades, envelopes, clip EQ, loops; high-pass, EQ bands,
//     gate, compressor, de-esser, delay, reverb; sends to a delay bus and a reverb bus; the
//     master chain), loudness metering on. worst_share and median_share are the slowest and
//     the median wall-clock block time as a share of the block's duration (goal: worst under
//     0.5); the *_cpu_share counters are the same from the thread's CPU time, which a loaded
//     machine does not inflate.
//   SeekWhilePlaying64Tracks/F: the same 64 tracks (each with DJ echo spans, whose echo lines
//     hold two seconds) and a seek before every block: the cost of the seek's memory clear on
//     the audio thread. block_share is the median block time with the seek as a share of the
//     block's duration; seek_over_plain is that time over the median of plain blocks measured
//     in the same run (goal: close to 1, not growing with unused echo lines).
//   LiveUnderflowsUnderLoad: 5 s of 32 full-chain tracks through the real output stream into
//     PulseAudio's default sink while busy threads hold every core (run under
//     tests/with-pulseaudio.sh); underflows is how often the device ran out of samples (goal 0),
//     ring_underruns how often the device callback found the render-ahead ring empty.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <chrono>
#include <ctime>
#include <vector>

#include "djfx/djfx.hpp"
#include "audio_io/device.hpp"
#include "playback/loudness.hpp"
#include "playback/output_device.hpp"
#include "playback/output_render.hpp"
#include "playback/render_ahead.hpp"
#include "playback/support.hpp"

using namespace morvane;
using namespace morvane::playback;

namespace {

void RenderCallback64Tracks(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  auto engine = std::make_shared<engine::EngineShared>();
  auto src = fixtures::sine_source(220.0, 0.3f, 20.0);
  engine->publish_graph(fixtures::full_graph(src, 64, 20.0));
  OutputRender render(engine, 2, 48000.0);
  render.preparer->step();
  *engine->loudness_meter.lock() = make_loudness_meter(48000);
  engine->playing = true;
  std::vector<float> out(2 * frames);
  std::vector<double> times, cpu;
  times.reserve(1 << 20);
  cpu.reserve(1 << 20);
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  for (auto _ : state) {
    if (render.play_pos > 19.0) engine->pending_seek_us = 0;
    const double c0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    render_output(render, out);
    const auto t1 = std::chrono::steady_clock::now();
    cpu.push_back(thread_cpu() - c0);
    benchmark::DoNotOptimize(out.data());
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  if (times.empty()) return;
  const double block = static_cast<double>(frames) / 48000.0;
  std::sort(times.begin(), times.end());
  state.counters["median_share"] = times[times.size() / 2] / block;
  state.counters["worst_share"] = times.back() / block;
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_cpu_share"] = cpu[cpu.size() / 2] / block;
  state.counters["worst_cpu_share"] = cpu.back() / block;
}
BENCHMARK(RenderCallback64Tracks)->Arg(256)->Arg(512)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

void SeekWhilePlaying64Tracks(benchmark::State& state) {
  const size_t frames = static_cast<size_t>(state.range(0));
  djfx::install_span_effects();
  auto engine = std::make_shared<engine::EngineShared>();
  auto src = fixtures::sine_source(220.0, 0.3f, 20.0);
  engine->publish_graph(fixtures::full_graph(src, 64, 20.0));
  OutputRender render(engine, 2, 48000.0);
  render.preparer->step();
  engine->playing = true;
  std::vector<float> out(2 * frames);
  std::vector<double> seek, plain;
  auto timed = [&](std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    render_output(render, out);
    into.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) {
    // Into the first clip's echo span, as a user jumps back to hear it again.
    engine->pending_seek_us = 3'000'000;
    timed(seek);
    state.PauseTiming();
    for (int i = 0; i < 4; ++i) timed(plain);
    state.ResumeTiming();
  }
  if (seek.empty()) return;
  const double block = static_cast<double>(frames) / 48000.0;
  std::sort(seek.begin(), seek.end());
  std::sort(plain.begin(), plain.end());
  state.counters["block_share"] = seek[seek.size() / 2] / block;
  state.counters["seek_over_plain"] = seek[seek.size() / 2] / plain[plain.size() / 2];
}
BENCHMARK(SeekWhilePlaying64Tracks)->Arg(256)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void LiveUnderflowsUnderLoad(benchmark::State& state) {
  if (!std::getenv("PULSE_SERVER")) {
    state.SkipWithError("needs PulseAudio (run under tests/with-pulseaudio.sh)");
    return;
  }
  djfx::install_span_effects();
  audio_io::set_host(nullptr);
  auto device = audio_io::host().default_output_device();
  if (!device) {
    state.SkipWithError("no output device");
    return;
  }
  uint64_t underflows = 0, ring_underruns = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<engine::EngineShared>();
    auto src = fixtures::sine_source(220.0, 0.3f, 20.0);
    engine->publish_graph(fixtures::full_graph(src, 32, 20.0));
    engine->playing = true;
    auto stream = build_output_stream(*device, {2, 48000, 0}, audio_io::SampleFormat::F32, engine);
    if (!stream.ok()) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    (void)(*stream)->play();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      busy.emplace_back([&stop] {
        volatile double x = 1.0;
        while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
      });
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& t : busy) t.join();
    underflows += (*stream)->underflows();
    if (RenderAhead* ahead = render_ahead_of(**stream)) ring_underruns += ahead->underruns();
  }
  state.counters["underflows"] = static_cast<double>(underflows);
  state.counters["ring_underruns"] = static_cast<double>(ring_underruns);
}
BENCHMARK(LiveUnderflowsUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
