// The input callback per device buffer (conversion, capture buffer, monitor queue) and the
// status poll, whose cost must not grow with the length of the take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio_io/device.hpp"
#include "engine/engine_shared.hpp"
#include "recording/capture.hpp"
#include "recording/recorder.hpp"

namespace {

using namespace morvane;
using namespace morvane::recording;

// One 256-frame stereo buffer of 16-bit input; arg 0: monitoring off/on, arg 1: output rate.
void BM_InputCallback(benchmark::State& state) {
  const bool monitor = state.range(0) != 0;
  auto engine = std::make_shared<engine::EngineShared>();
  engine->sample_rate.store(static_cast<uint32_t>(state.range(1)));
  engine->monitor_channels.store(2);
  engine->monitoring.store(monitor);
  engine->monitor_ring.lock()->reserve(48000);
  auto flags = std::make_shared<CaptureFlags>();
  std::vector<int16_t> block(512);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<int16_t>(12000 * std::sin(0.01 * static_cast<double>(i)));
  auto buffer = std::make_shared<CaptureBuffer>(48000, 8);
  CaptureSink sink(buffer, engine, flags, 0, audio_io::SampleFormat::I16, 2, 48000);
  size_t since_top_up = 0;
  for (auto _ : state) {
    sink.on_block(block.data(), block.size());
    if (++since_top_up == 64) {  // what the capture thread does between its polls
      state.PauseTiming();
      buffer->top_up();
      since_top_up = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_InputCallback)->Args({0, 48000})->Args({1, 48000})->Args({1, 44100});

// recording_status over a take of arg seconds at 48 kHz stereo.
void BM_RecordingStatus(benchmark::State& state) {
  Recorder rec;
  rec.recording.store(true);
  rec.rec_channels.store(2);
  rec.rec_sample_rate.store(48000);
  const size_t samples = static_cast<size_t>(state.range(0)) * 96000;
  auto buffer = std::make_shared<CaptureBuffer>(96000, 1);
  std::vector<float> second(96000, 0.25f);
  for (size_t done = 0; done < samples; done += second.size()) {
    buffer->top_up();
    buffer->append(second);
  }
  *rec.rec_buffer.lock() = buffer;
  for (auto _ : state) benchmark::DoNotOptimize(recording_status_json(rec));
}
BENCHMARK(BM_RecordingStatus)->Arg(10)->Arg(600);

}  // namespace

BENCHMARK_MAIN();
