// Graph and source builders shared by the playback tests.
#pragma once

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/graph.hpp"

namespace morvane::playback::fixtures {

inline media::SourcePtr sine_source(double freq, float amp, double seconds, uint32_t rate = 48000) {
  const uint64_t frames = static_cast<uint64_t>(seconds * rate);
  std::vector<float> s(frames * 2);
  for (uint64_t i = 0; i < frames; ++i) {
    float v = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
    s[2 * i] = s[2 * i + 1] = v;
  }
  return media::Source::owned(std::move(s), 2, frames, rate);
}

inline engine::GraphClip clip_of(const media::SourcePtr& src, double start, double dur,
                                 uint64_t key) {
  engine::GraphClip c;
  c.source = src;
  c.key = key;
  c.start = start;
  c.dur = dur;
  return c;
}

// One plain track playing `src` from 0 for `dur` seconds.
inline std::unique_ptr<engine::EngineGraph> plain_graph(const media::SourcePtr& src, double dur) {
  auto g = std::make_unique<engine::EngineGraph>();
  engine::GraphTrack t;
  t.clips.push_back(clip_of(src, 0.0, dur, 7));
  g->tracks.push_back(std::move(t));
  g->end_sec = dur;
  return g;
}

// Every effect the mixer has: track chains (high-pass, EQ bands, gate, compressor, de-esser,
// delay, reverb), clip fades, envelopes, clip EQ and loops, volume and pan automation, sends to
// two buses with delay and reverb, a track routed to a bus, and the master chain.
inline std::unique_ptr<engine::EngineGraph> full_graph(const media::SourcePtr& src, int tracks,
                                                       double len) {
  using namespace engine;
  auto g = std::make_unique<EngineGraph>();
  GraphBus echo;
  echo.delay = DelaySettings{180.0f, 0.4f, 0.5f};
  GraphBus room;
  room.reverb = ReverbSettings{0.7f, 0.3f, 0.6f};
  g->buses = {echo, room};
  for (int i = 0; i < tracks; ++i) {
    GraphTrack t;
    GraphClip a = clip_of(src, 0.0, len * 0.6, 2 * i + 2);
    a.fade_in_sec = 0.02;
    a.fade_out_sec = 0.05;
    a.gain_points = {{0.0, 1.0f}, {1.0, 0.7f}};
    a.pan_points = {{0.0, -0.2f}, {1.0, 0.2f}};
    a.eq_low_db = 3.0f;
    a.eq_high_db = -2.0f;
    GraphClip b = clip_of(src, len * 0.5, len * 0.5, 2 * i + 3);
    b.looped = true;
    b.loop_len = 0.25;
    b.fade_in_curve = 0.5;
    t.clips = {a, b};
    t.vol_points = {{0.0, 1.0f}, {len, 0.6f}};
    t.pan_points = {{0.0, 0.0f}, {len, 0.3f}};
    t.eq_enabled = true;
    t.high_pass_hz = 60.0f;
    t.bands = {{250.0f, -3.0f, 1.0f}, {4000.0f, 2.0f, 0.8f}};
    t.gate = GateSettings{-60.0f, 30.0f, 20.0f};
    t.compressor = CompressorSettings{-20.0f, 3.0f, 5.0f, 100.0f, 2.0f};
    t.deesser = DeEsserSettings{6500.0f, -30.0f, 6.0f};
    t.delay = DelaySettings{120.0f, 0.3f, 0.2f};
    t.reverb = ReverbSettings{0.5f, 0.5f, 0.15f};
    t.sends = {{0, 0.5f, true}, {1, 0.3f, true}};
    if (i % 4 == 3) t.output_bus = 1;
    // DJ spans of every kind (they sound only where the span effects are installed).
    auto span = [&](FxKind kind, double at, double dur, uint64_t clip) {
      FxSpan f;
      f.kind = kind;
      f.start = at * len;
      f.dur = dur * len;
      f.unit = 0.125;
      f.clip_key = clip;
      f.amount = 0.6f;
      f.roll = kind == FxKind::Loop;
      f.up = kind == FxKind::Filter;
      return f;
    };
    t.fx = {span(FxKind::Filter, 0.0, 0.3, 0),        span(FxKind::Echo, 0.1, 0.2, a.key),
            span(FxKind::Gate, 0.55, 0.1, b.key),      span(FxKind::Loop, 0.3, 0.1, 0),
            span(FxKind::TapeStop, 0.45, 0.05, 0),     span(FxKind::SpinBack, 0.7, 0.05, 0),
            span(FxKind::Reverse, 0.8, 0.1, b.key),    span(FxKind::Echo, 0.85, 0.1, 0)};
    t.vol = 0.3f;
    t.pan = (i % 2) ? 0.2f : -0.2f;
    g->tracks.push_back(std::move(t));
  }
  g->master = GraphMaster{{-12.0f, 2.0f, 10.0f, 100.0f, 0.0f}, 1.0f, -1.0f};
  g->end_sec = len;
  return g;
}

}  // namespace morvane::playback::fixtures
