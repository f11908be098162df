// The engine graph: the compiled, immutable form of the edit graph the page sends. The mixer reads
// nothing else. A graph is built once by the edit-graph compiler, published into the engine's
// graph slot and never changed afterwards; anything that must outlive one graph (filter memories,
// delay lines, plug-in instances) lives in the mixer's state, keyed by track index, bus index or
// clip key.
//
// Invariants the compiler guarantees and the mixer relies on:
//  - every GraphClip holds a live source;
//  - point lists are sorted by t (stable: equal times keep their input order);
//  - output_bus and send bus indices are below buses.size() (the mixer checks again);
//  - spans have a known kind, a finite start >= 0 and a finite dur > 0;
//  - bus and send gains, pans and clip tone values are clamped; track vol and pan are not
//    (the mixer clamps them).
//
// This header is deliberately self-contained (inline only) so that DSP-level modules such as the
// DJ effects and the plug-in host can use the records without linking the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/rate_convert.hpp"
#include "media/source.hpp"

namespace morvane::engine {

// One automation or envelope point: t in seconds (track automation) or as a fraction of the clip
// (clip envelopes), v the value.
struct TimePoint {
  double t = 0.0;
  float v = 0.0f;
  bool operator==(const TimePoint&) const = default;
};

struct EqBand {
  float freq = 0.0f;
  float gain_db = 0.0f;
  float q = 0.0f;
  bool operator==(const EqBand&) const = default;
};

struct CompressorSettings {
  float threshold_db = 0.0f;
  float ratio = 1.0f;
  float attack_ms = 0.0f;
  float release_ms = 0.0f;
  float makeup_db = 0.0f;
  bool operator==(const CompressorSettings&) const = default;
};

struct DeEsserSettings {
  float freq = 0.0f;
  float threshold_db = 0.0f;
  float amount_db = 0.0f;
  bool operator==(const DeEsserSettings&) const = default;
};

struct GateSettings {
  float threshold_db = 0.0f;
  float hold_ms = 0.0f;
  float range_db = 0.0f;
  bool operator==(const GateSettings&) const = default;
};

struct DelaySettings {
  float time_ms = 0.0f;
  float feedback = 0.0f;
  float mix = 0.0f;
  bool operator==(const DelaySettings&) const = default;
};

struct ReverbSettings {
  float roomsize = 0.0f;
  float damp = 0.0f;
  float mix = 0.0f;
  bool operator==(const ReverbSettings&) const = default;
};

// A hosted plug-in insert named by three four-character codes (text form, as the page sends
// them) and the parameter values to set: key = decimal parameter id as text, ordered by key
// bytes (so "10" comes before "9").
struct AudioUnitSpec {
  std::string component_type;
  std::string component_sub_type;
  std::string manufacturer;
  std::map<std::string, float> parameters;
  bool operator==(const AudioUnitSpec&) const = default;
};

// Kind codes of DJ effect spans, as stored in FxSpan::kind.
enum class FxKind : uint8_t {
  Filter = 0,
  Loop = 1,
  Echo = 2,
  TapeStop = 3,
  SpinBack = 4,
  Reverse = 5,
  Gate = 6,
};

// Time spans change which part of the audio plays; the others process the signal.
inline bool is_time_span(FxKind k) {
  return k == FxKind::Loop || k == FxKind::TapeStop || k == FxKind::SpinBack ||
         k == FxKind::Reverse;
}
inline bool is_signal_span(FxKind k) {
  return k == FxKind::Filter || k == FxKind::Echo || k == FxKind::Gate;
}

// One DJ effect span on a track's timeline.
struct FxSpan {
  double start = 0.0;     // timeline seconds, >= 0
  double dur = 0.0;       // seconds, finite and > 0
  double unit = 0.0;      // rhythmic unit in seconds, >= 0 (0 = not given)
  uint64_t clip_key = 0;  // 0 = the whole track; else max(clip key of `clip`, 1)
  float amount = 0.0f;    // 0..1
  FxKind kind = FxKind::Filter;
  bool roll = false;
  bool up = false;
  bool entry = false;
};

// Seconds an echo span keeps sounding after its end: the repeats of feedback
// fb = 0.3 + 0.55 a until they fall by 60 dB (1..24 of them), each `unit` (0.02..2 s) apart,
// at most 8 s. Computed in 32-bit floats, as the span's own echo runs.
inline double echo_tail_sec(float amount, double unit) {
  float a = std::clamp(amount, 0.0f, 1.0f);
  if (std::isnan(amount)) a = 0.0f;
  float fb = 0.3f + 0.55f * a;
  float n = 1.0f;
  if (fb > 0.0f) {
    n = std::log(0.001f) / std::log(fb);
    n = std::clamp(n, 1.0f, 24.0f);
  }
  float u = static_cast<float>(unit);
  u = std::isnan(u) ? 0.02f : std::clamp(u, 0.02f, 2.0f);
  return static_cast<double>(std::min(n * u, 8.0f));
}

// Where a span stops sounding: its end plus the echo tail for echo spans.
inline double span_end_sec(const FxSpan& s) {
  double tail = s.kind == FxKind::Echo ? echo_tail_sec(s.amount, s.unit) : 0.0;
  return s.start + s.dur + tail;
}

struct GraphClip {
  std::vector<TimePoint> gain_points;  // t = fraction of dur, v = factor on gain
  std::vector<TimePoint> pan_points;   // t = fraction of dur, v = offset on pan
  media::SourcePtr source;             // never null
  // The source converted to the live mix's rate when it runs at another; the mixer plays it
  // once it is ready (see clip_source).
  std::shared_ptr<const media::RateSlot> at_mix_rate;
  uint64_t key = 0;                    // clip key of the clip's id
  double start = 0.0;
  double off = 0.0;
  double dur = 0.0;
  double fade_in_sec = 0.0;
  double fade_out_sec = 0.0;
  double fade_in_curve = 0.0;
  double fade_out_curve = 0.0;
  double loop_len = 0.0;
  float gain = 1.0f;         // unclamped
  float pan = 0.0f;          // -1..1
  float eq_low_db = 0.0f;    // -24..24; 0 when the id is empty
  float eq_high_db = 0.0f;   // -24..24; 0 when the id is empty
  bool muted = false;
  bool fade_in_linear = false;
  bool fade_out_linear = false;
  bool looped = false;

  double end() const { return start + dur; }
};

// What a clip reads in a mix at `rate`: its source converted to that rate once the conversion
// is ready, else the source itself (read with interpolation). Audio thread safe.
inline const media::Source& clip_source(const GraphClip& c, double rate) {
  if (c.at_mix_rate && static_cast<double>(c.at_mix_rate->rate()) == rate)
    if (const media::Source* s = c.at_mix_rate->ready()) return *s;
  return *c.source;
}

struct GraphSend {
  size_t bus = 0;      // index into EngineGraph::buses
  float gain = 0.0f;   // 0..2
  bool enabled = false;
};

struct GraphTrack {
  std::optional<size_t> output_bus;  // none = the master
  std::vector<GraphClip> clips;      // input order; later clips cover earlier ones
  std::vector<FxSpan> fx;
  std::vector<TimePoint> vol_points;  // timeline seconds, factor on vol
  std::vector<TimePoint> pan_points;  // timeline seconds, offset on pan
  std::vector<EqBand> bands;
  std::vector<AudioUnitSpec> audio_units;  // inserts in chain order
  std::vector<GraphSend> sends;
  std::optional<float> high_pass_hz;
  std::optional<CompressorSettings> compressor;
  std::optional<DeEsserSettings> deesser;
  std::optional<GateSettings> gate;
  std::optional<DelaySettings> delay;
  std::optional<ReverbSettings> reverb;
  float vol = 1.0f;  // unclamped; the mixer limits it to 0..8
  float pan = 0.0f;  // unclamped; the mixer limits it to -1..1
  bool audible = true;
  bool eq_enabled = false;
};

struct GraphBus {
  std::optional<DelaySettings> delay;
  std::optional<ReverbSettings> reverb;
  float vol = 1.0f;  // 0..2
  float pan = 0.0f;  // -1..1
  bool audible = true;
};

// Master section: the compressor and the two tilt shelves. A graph without a master has no
// master processing at all.
struct GraphMaster {
  CompressorSettings compressor;
  float tilt_low_db = 0.0f;
  float tilt_high_db = 0.0f;
  bool operator==(const GraphMaster&) const = default;
};

struct EngineGraph {
  std::vector<GraphTrack> tracks;  // position = engine track index
  std::vector<GraphBus> buses;     // position = bus index
  std::optional<GraphMaster> master;
  double end_sec = 0.0;            // largest clip end / span end with echo tail; 0 when none
};

using GraphPtr = std::shared_ptr<const EngineGraph>;

// An independent deep copy of a track (its lists, specs and parameter maps); the sources are
// shared by taking new references. Offline renders of a single track use it.
inline GraphTrack clone_graph_track(const GraphTrack& track) { return track; }

}  // namespace morvane::engine
