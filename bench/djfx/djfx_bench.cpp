// DJ effects per stereo frame: each signal span active over whole blocks (apply_signal_spans)
// and each time span's mapping as the clip pass asks for it per frame (map_time_spans).
// Goal: every effect under 50 ns per stereo frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "djfx/djfx.hpp"
#include "djfx/span_helper.hpp"

namespace {

using morvane::djfx::FxKind;
using morvane::djfx::FxSpan;
using morvane::djfx::span;

constexpr float kRate = 48000;
constexpr size_t kBlock = 512;

void per_frame_counter(benchmark::State& state, size_t frames) {
  state.counters["ns_per_frame"] = benchmark::Counter(
      double(frames), benchmark::Counter::kIsIterationInvariantRate |
                                 benchmark::Counter::kInvert);
}

// block_start_in_span: where blocks start relative to the span (the echo tail lies past it).
void run_signal(benchmark::State& state, std::vector<FxSpan> spans, double first,
                double last) {
  morvane::djfx::SpanState st(kRate);
  std::vector<float> buf(2 * kBlock);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = 0.5f * std::sin(0.01f * float(i));
  const double dt = 1.0 / kRate;
  double t = first;
  for (auto _ : state) {
    morvane::djfx::apply_signal_spans(st, spans, 0, buf.data(), kBlock, t, dt);
    benchmark::DoNotOptimize(buf.data());
    t += kBlock * dt;
    if (t >= last) t = first;
  }
  per_frame_counter(state, kBlock);
}

void BM_Gate(benchmark::State& s) { run_signal(s, {span(FxKind::Gate, 0, 60, 1, 0.125)}, 0, 59); }
void BM_FilterDown(benchmark::State& s) { run_signal(s, {span(FxKind::Filter, 0, 60, 1, 0)}, 0, 59); }
void BM_FilterUp(benchmark::State& s) {
  FxSpan f = span(FxKind::Filter, 0, 60, 1, 0);
  f.up = true;
  run_signal(s, {f}, 0, 59);
}
void BM_Echo(benchmark::State& s) { run_signal(s, {span(FxKind::Echo, 0, 60, 0.7f, 0.25)}, 0, 59); }
void BM_EchoTail(benchmark::State& s) {
  run_signal(s, {span(FxKind::Echo, 0, 1, 1.0f, 0.5)}, 1.0, 8.9);
}
void BM_AllSignalSpans(benchmark::State& s) {
  run_signal(s,
             {span(FxKind::Gate, 0, 60, 1, 0.125), span(FxKind::Filter, 0, 60, 1, 0),
              span(FxKind::Echo, 0, 60, 0.7f, 0.25)},
             0, 59);
}
// A track with many spans of which one sounds: the per-frame search over the list.
void BM_EchoAmongTwentySpans(benchmark::State& s) {
  std::vector<FxSpan> spans;
  for (int i = 0; i < 19; ++i) spans.push_back(span(FxKind::Gate, 100 + i, 0.5, 1, 0.1));
  spans.push_back(span(FxKind::Echo, 0, 60, 0.7f, 0.25));
  run_signal(s, spans, 0, 59);
}

void run_time(benchmark::State& state, FxSpan s) {
  const double dt = 1.0 / kRate;
  double t = s.start;
  double sink = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kBlock; ++i) {
      auto m = morvane::djfx::map_time_spans(std::span<const FxSpan>(&s, 1), 1, t);
      sink += m.t + m.gain;
      t += dt;
      if (t >= s.start + s.dur) t = s.start;
    }
  }
  benchmark::DoNotOptimize(sink);
  per_frame_counter(state, kBlock);
}

void BM_Loop(benchmark::State& s) { run_time(s, span(FxKind::Loop, 0, 2, 1, 0.25)); }
void BM_LoopRoll(benchmark::State& s) {
  FxSpan f = span(FxKind::Loop, 0, 2, 1, 0.5);
  f.roll = true;
  run_time(s, f);
}
void BM_LoopEntryRoll(benchmark::State& s) {
  FxSpan f = span(FxKind::Loop, 0, 2, 1, 0.5);
  f.roll = f.entry = true;
  run_time(s, f);
}
void BM_TapeStop(benchmark::State& s) { run_time(s, span(FxKind::TapeStop, 0, 2, 0.6f, 0)); }
void BM_TapeStart(benchmark::State& s) {
  FxSpan f = span(FxKind::TapeStop, 0, 2, 0.6f, 0);
  f.entry = true;
  run_time(s, f);
}
void BM_SpinBack(benchmark::State& s) { run_time(s, span(FxKind::SpinBack, 0, 2, 0.6f, 0)); }
void BM_Reverse(benchmark::State& s) { run_time(s, span(FxKind::Reverse, 0, 2, 1, 0)); }

}  // namespace

BENCHMARK(BM_Gate);
BENCHMARK(BM_FilterDown);
BENCHMARK(BM_FilterUp);
BENCHMARK(BM_Echo);
BENCHMARK(BM_EchoTail);
BENCHMARK(BM_AllSignalSpans);
BENCHMARK(BM_EchoAmongTwentySpans);
BENCHMARK(BM_Loop);
BENCHMARK(BM_LoopRoll);
BENCHMARK(BM_LoopEntryRoll);
BENCHMARK(BM_TapeStop);
BENCHMARK(BM_TapeStart);
BENCHMARK(BM_SpinBack);
BENCHMARK(BM_Reverse);
BENCHMARK_MAIN();
