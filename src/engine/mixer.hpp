// The mixer: one block of the mix of an EngineGraph at a time, for the real-time render callback
// and, with the same code, for offline renders.
//
// A MixerState is owned by exactly one renderer (the output stream's callback or one offline job)
// and never shared. It keeps everything that must outlive one graph: per-track DSP (TrackDsp,
// reused across graphs while its parameter key is equal), per-bus DSP, the master chain, per-clip
// EQ and DJ span memories, scratch buffers and the track meters. Preparation for a graph
// (`resync_mixer` from scratch, `adopt_graph` by index with reuse) allocates; `mix_block` does
// not, once its scratch buffers have grown to the largest block seen.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "dsp/biquad.hpp"
#include "dsp/effects.hpp"
#include "engine/graph.hpp"
#include "app/result.hpp"
#include "engine/hooks.hpp"

namespace morvane::engine {

// Gain reduction in dB of the compressor's static curve (soft knee 6 dB).
float compressor_gain_reduction(float over_db, float ratio);

struct CompressorState {
  float env = 0.0f;  // gain reduction in dB
  float c_att = 0.0f;
  float c_rel = 0.0f;
  float c_rel_slow = 0.0f;
  float threshold = 0.0f;
  float ratio = 1.0f;
  float makeup = 0.0f;
};
CompressorState new_compressor(const CompressorSettings& s, float rate);

struct GateState {
  float gain_db = 0.0f;
  float env = 0.0f;
  float c_att = 0.0f;
  float c_rel = 0.0f;
  float c_open = 0.0f;
  float c_close = 0.0f;
  float threshold = 0.0f;
  float range = 0.0f;
  float ratio = 2.0f;
  uint64_t hold_samples = 0;
  uint64_t hold_left = 0;
};

// The parameters that decide whether a track's processing survives a new graph (float
// equality: a NaN never equals).
struct TrackDspKey {
  bool eq_enabled = false;
  std::optional<float> high_pass_hz;
  std::vector<EqBand> bands;
  std::optional<CompressorSettings> compressor;
  std::optional<DeEsserSettings> deesser;
  std::optional<GateSettings> gate;
  std::optional<DelaySettings> delay;
  std::optional<ReverbSettings> reverb;
  std::vector<std::array<std::string, 3>> units;  // type, subtype, manufacturer per spec
  bool operator==(const TrackDspKey&) const = default;
};
TrackDspKey track_dsp_key(const GraphTrack& track);

struct StereoBiquad {
  dsp::Biquad l;
  dsp::Biquad r;
};

struct TrackDsp {
  std::unique_ptr<SpanMemory> spans;  // the track's own signal spans; null without any
  TrackDspKey key;
  std::vector<StereoBiquad> eq_bands;
  std::vector<std::unique_ptr<Insert>> inserts;  // one slot per spec; null where creation failed
  std::vector<float> align;                      // delay_frames stereo frames
  size_t align_index = 0;
  size_t delay_frames = 0;
  std::optional<std::array<dsp::DelayLine, 2>> delay;
  std::optional<std::array<dsp::Reverb, 2>> reverb;
  std::optional<dsp::DeharshState> deharsh;
  std::optional<GateState> gate;
  uint32_t plugin_latency = 0;
  std::optional<StereoBiquad> high_pass;
  std::optional<CompressorState> compressor;
};

struct BusDsp {
  std::optional<std::array<dsp::DelayLine, 2>> delay;
  std::optional<std::array<dsp::Reverb, 2>> reverb;
  std::optional<DelaySettings> delay_settings;
  std::optional<ReverbSettings> reverb_settings;
};

struct MasterChain {
  CompressorState compressor;
  StereoBiquad low, high;
};

struct ClipEqState {
  StereoBiquad low, high;
  float eq_low_db = 0.0f;
  float eq_high_db = 0.0f;
};

// Per-map randomly seeded hashing of 64-bit keys.
struct SeededKeyHash {
  uint64_t seed;
  SeededKeyHash();
  size_t operator()(uint64_t k) const noexcept;
};

// [start, end) timeline interval in which a later clip covers an earlier one.
// Where a later clip overlaps a clip: [start, end) of the timeline, and the later clip (whose own
// fades let the covered clip through in part; none: covered throughout). The clip lives in the
// graph the intervals were computed for.
struct Interval {
  double start = 0.0;
  double end = 0.0;
  const GraphClip* by = nullptr;
};

// A live override of one track's fader; a non-finite value means none.
struct TrackPreview {
  float gain = std::numeric_limits<float>::quiet_NaN();
  float pan = std::numeric_limits<float>::quiet_NaN();
};

struct ParallelRender;

struct MixerState {
  MixerState(uint32_t channels, float sample_rate);
  ~MixerState();
  MixerState(const MixerState&) = delete;
  MixerState& operator=(const MixerState&) = delete;

  std::vector<TrackDsp> track_dsps;
  std::vector<BusDsp> bus_dsps;
  std::vector<float> track_buf;
  std::vector<float> bus_bufs;
  std::vector<float> clip_buf;
  std::vector<float> work_buf;      // four floats per frame for the clip pass and the dynamics
  std::vector<double> frame_times;  // timeline time of each frame of the current block
  std::vector<double> time_work;    // two doubles per frame for the clip pass
  std::vector<uint8_t> cover_mask;  // one flag per frame for the clip pass
  std::vector<float> track_peaks;
  // Peaks of the first two channels of the last real-time block, taken before the final clamp
  // so that a mix over full scale reads above 1 (one channel: both the same).
  float out_peak_left = 0.0f;
  float out_peak_right = 0.0f;
  std::unordered_map<uint64_t, ClipEqState, SeededKeyHash> clip_eq;
  std::unordered_map<uint64_t, std::unique_ptr<SpanMemory>, SeededKeyHash> span_states;
  std::optional<GraphMaster> master_settings;
  std::optional<MasterChain> master;
  uint32_t channels = 2;
  uint32_t latency_frames = 0;
  float sample_rate = 48000.0f;
  bool primed = false;
  std::vector<float> render_scratch;

  // Overlap intervals per track per clip, computed once per prepared graph.
  const EngineGraph* overlaps_graph = nullptr;
  std::vector<std::vector<std::vector<Interval>>> overlaps;

  // The DJ effects and the plug-in host this state uses (the installed ones by default).
  const SpanEffects* span_fx = nullptr;
  const InsertHost* insert_host = nullptr;

  // Set by use_render_threads: offline blocks mix their tracks on several threads.
  std::unique_ptr<ParallelRender> parallel;
};

// interpolate(points, x) over a sorted list; `dflt` for an empty list.
float interpolate(std::span<const TimePoint> points, double x, float dflt);
// One sample of a source at source time t (Catmull-Rom between frames; 0 before 0 and past
// the end; the last frame as it is).
float read_source_sample(const media::Source& source, uint64_t channel, double t);

// Not the audio thread. Gives every clip whose source runs at another rate than `rate` the slot
// of its source converted to `rate` (the conversion starts in the background the first time).
void convert_sources_for_mix(EngineGraph& graph, uint32_t rate);
// The same for the graph `engine` plays, after the output's rate changed: a copy with the slots
// for `rate` replaces it unless a newer graph was published meanwhile.
class EngineShared;
void convert_published_sources_for_mix(EngineShared& engine, uint32_t rate);

// Not the audio thread. For an offline render at `rate`: a copy of `graph` whose clips read their
// sources converted to `rate`, each source converted once (on up to `threads` threads, 0 = every
// core; a conversion the live mix finished already is taken as it is). Null when every source
// runs at `rate`. `cancelled` is asked between pieces; a cancelled or failed conversion answers
// its error. `progress` receives the fraction of the frames to convert done so far (0..1, never
// falling, one call at a time whatever the threads), and 1 at the end.
Result<std::unique_ptr<EngineGraph>> graph_at_rate(const EngineGraph& graph, uint32_t rate,
                                                   const std::function<bool()>& cancelled,
                                                   size_t threads = 0,
                                                   const std::function<void(float)>& progress = {});
// True when `graph_at_rate` would convert a source for `rate` (one the live mix converted to
// that rate already does not count).
bool graph_needs_conversion(const EngineGraph& graph, uint32_t rate);

// Graph preparation (allocates; the owning thread).
TrackDsp build_track_dsp(const GraphTrack& track, const MixerState& state);
BusDsp build_bus_dsp(const GraphBus& bus, float rate);
MasterChain build_master_dsp(const GraphMaster& master, float rate);
// A clip's EQ with fresh memories, and the same EQ moved to new shelf gains with its memories
// kept (which shelves changed is returned).
ClipEqState build_clip_eq(float low_db, float high_db, float rate);
struct ClipEqRetune {
  bool low = false, high = false;
};
ClipEqRetune retune_clip_eq(ClipEqState& eq, float low_db, float high_db, float rate);
void sync_clip_eq(MixerState& state, const EngineGraph& graph);
void sync_fx_span_states(MixerState& state, const EngineGraph& graph);
// What span memory each clip key that signal spans name needs.
std::unordered_map<uint64_t, SpanNeed> clip_span_needs(const EngineGraph& graph);
void max_plugin_latency(MixerState& state, const EngineGraph& graph);
void compute_overlaps(MixerState& state, const EngineGraph& graph);
// From scratch: every track, bus and the master built anew; primed cleared.
void resync_mixer(MixerState& state, const EngineGraph& graph);
// By index with reuse, as the live renderer does when it picks up a new graph: a TrackDsp whose
// key equals the new track's is kept (its inserts get the new parameter values), a BusDsp with
// equal delay and reverb settings is kept, the master chain is kept when its settings are equal.
void adopt_graph(MixerState& state, const EngineGraph& graph);
// After a seek: every filter, delay, reverb, span and plug-in memory cleared; primed cleared.
void reset_mixer_memories(MixerState& state);
// The same for one track, one bus or the master chain (also after they produced non-finite
// samples, so that they recover by themselves). The owning thread; never allocates.
void reset_track_memories(TrackDsp& d) noexcept;
void reset_bus_memories(BusDsp& b) noexcept;
void reset_master_memories(MasterChain& m) noexcept;

// Grows the per-block scratch buffers for blocks of up to `frames` frames (allocates; before the
// state goes to the audio thread).
void reserve_block_scratch(MixerState& state, size_t frames);

// Renders one block into `out` (interleaved, state.channels channels). `previews` may be
// shorter than the track list (missing entries: no override). audio thread; never allocates
// once the scratch buffers have grown and the state is prepared for `graph`.
void mix_block(MixerState& state, const EngineGraph& graph, std::span<float> out, bool realtime,
               std::span<const TrackPreview> previews, double pos, float master_gain);

// Lets offline renders of this state (render_offline, mix_block when not real time) mix a block
// on up to `threads` threads of the shared render pool (0: every core): the tracks side by side,
// and the buses and master chain of each part of the block while the tracks go on with the next.
// The result is the same, bit for bit, as on one thread. 1 turns it off. Allocates; never for a
// state that the audio thread uses.
void use_render_threads(MixerState& state, size_t threads);

// Fills `out` (interleaved stereo) with the mix from start_sec on, compensating the plug-in
// latency of the mix; consecutive calls whose start_sec follow on are seamless.
void render_offline(MixerState& state, const EngineGraph& graph, std::span<float> out,
                    double start_sec, float master_gain);

// A track or base name as a safe part of a file name: Unicode letters and numbers and "-" kept,
// everything else "_", outer "_" trimmed, "spar" when nothing is left.
std::string stem_file_name(std::string_view text);
// `text` with every letter or digit of any script and every ASCII character of `also_keep`
// kept; any other character (or byte sequence that is not UTF-8) becomes "_".
std::string keep_name_chars(std::string_view text, std::string_view also_keep);

}  // namespace morvane::engine
