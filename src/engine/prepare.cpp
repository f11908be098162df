// Graph preparation of a MixerState: building and reusing track, bus and master processing,
// clip EQ and span memories, plug-in latency alignment and the overlap lists.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/num_cast.hpp"
#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"
#include "engine/render_pool.hpp"

namespace morvane::engine {

// Two draws of the random device fill the high and low half of the seed. The seed is fixed for the
// life of the object, and copies carry it along; a map must go on hashing with the same seed to
// find its own entries again.
SeededKeyHash::SeededKeyHash() {
  std::random_device rd;
  seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// The seed goes in before the mixing, so the same clip key lands in different buckets in maps with
// different seeds. Each mixing step can be undone, so two different keys never share the 64-bit
// value.
size_t SeededKeyHash::operator()(uint64_t k) const noexcept {
  // splitmix64 of the seeded key
  uint64_t z = k + seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

// The effects and the host are looked up once, here. Either pointer may be null, and the
// preparation code below checks both before use.
MixerState::MixerState(uint32_t ch, float rate)
    : channels(ch),
      sample_rate(rate),
      span_fx(installed_span_effects()),
      insert_host(installed_insert_host()) {}

// Defined here and not in the header because ParallelRender is only forward declared there, and
// destroying the unique_ptr to it needs the complete type.
MixerState::~MixerState() = default;

// Turns settings in milliseconds into per-sample coefficients; the gain reduction starts at 0 dB.
// Times are held at 0.1 ms or more, so the coefficient is never asked for a zero or negative time,
// and a ratio below 1 becomes 1, which leaves the level alone instead of expanding it.
CompressorState new_compressor(const CompressorSettings& s, float rate) {
  CompressorState c;
  c.c_att = dsp::one_pole_coef(rate, std::max(s.attack_ms, 0.1f) / 1000.0f);
  c.c_rel = dsp::one_pole_coef(rate, std::max(s.release_ms, 0.1f) / 1000.0f);
  // The slow release takes four times the set time: a release of 100 ms gives 0.1 s for the fast
  // coefficient and 0.4 s for this one.
  c.c_rel_slow = dsp::one_pole_coef(rate, std::max(4.0f * s.release_ms, 0.1f) / 1000.0f);
  c.ratio = std::max(s.ratio, 1.0f);
  c.threshold = s.threshold_db;
  c.makeup = s.makeup_db;
  return c;
}

// Collects what build_track_dsp turns into coefficients or plug-in instances. Plug-in parameter
// values are left out on purpose, since adopt_graph can hand them to a running insert. The sample
// rate is not part of the key either, so equal keys only mean reusable processing while the rate
// of the state stays the same.
TrackDspKey track_dsp_key(const GraphTrack& t) {
  TrackDspKey k;
  k.eq_enabled = t.eq_enabled;
  k.high_pass_hz = t.high_pass_hz;
  k.bands = t.bands;
  k.compressor = t.compressor;
  k.deesser = t.deesser;
  k.gate = t.gate;
  k.delay = t.delay;
  k.reverb = t.reverb;
  k.units.reserve(t.audio_units.size());
  for (const AudioUnitSpec& s : t.audio_units)
    k.units.push_back({s.component_type, s.component_sub_type, s.manufacturer});
  return k;
}

namespace {

// Both channels get a line of their own with equal settings. One failed line drops both, so a
// track never has delay on one side only.
std::optional<std::array<dsp::DelayLine, 2>> build_delay(const DelaySettings& s, float rate) {
  auto l = dsp::new_delay_line(rate, s.time_ms, s.feedback, s.mix);
  auto r = dsp::new_delay_line(rate, s.time_ms, s.feedback, s.mix);
  if (!l || !r) return std::nullopt;  // no memory for the line: the track plays without delay
  return std::array<dsp::DelayLine, 2>{std::move(*l), std::move(*r)};
}

// The spread is the only argument that differs between left and right. Tracks pass 0 and 23, buses
// 41 and 67, so no two of these four reverbs are set up alike.
std::array<dsp::Reverb, 2> build_reverb(const ReverbSettings& s, float rate, int spread_l,
                                        int spread_r) {
  return {dsp::new_reverb(rate, s.roomsize, s.damp, s.mix, spread_l),
          dsp::new_reverb(rate, s.roomsize, s.damp, s.mix, spread_r)};
}

// The inserts run in series, so their latencies add up; a slot whose creation failed is bypassed
// and counts as nothing.
uint32_t insert_latency(const TrackDsp& d) {
  uint32_t sum = 0;
  for (const auto& ins : d.inserts)
    if (ins) sum += ins->latency();
  return sum;
}

}  // namespace

// Builds all processing of one track with empty memories. Optional parts stay unset when the track
// does not ask for them. The alignment delay is left at zero, because it depends on the other
// tracks: max_plugin_latency must run after every track is built.
TrackDsp build_track_dsp(const GraphTrack& t, const MixerState& state) {
  const float rate = state.sample_rate;
  TrackDsp d;
  if (t.high_pass_hz) {
    dsp::Biquad hp = dsp::highpass(*t.high_pass_hz, rate, 1.414f);
    d.high_pass = StereoBiquad{hp, hp};
  }
  d.eq_bands.reserve(t.bands.size());
  for (const EqBand& b : t.bands) {
    dsp::Biquad pk = dsp::peaking(b.freq, b.gain_db, b.q, rate);
    d.eq_bands.push_back({pk, pk});
  }
  if (t.compressor) d.compressor = new_compressor(*t.compressor, rate);
  if (t.deesser)
    d.deharsh = dsp::new_deharsh(rate, t.deesser->freq, t.deesser->threshold_db,
                                 std::max(t.deesser->amount_db, 0.0f));
  if (t.gate) {
    GateState g;
    g.c_att = dsp::one_pole_coef(rate, 0.001f);
    g.c_rel = dsp::one_pole_coef(rate, 0.05f);
    g.c_open = dsp::one_pole_coef(rate, 0.002f);
    g.c_close = dsp::one_pole_coef(rate, 0.12f);
    g.threshold = t.gate->threshold_db;
    g.range = std::max(t.gate->range_db, 0.0f);
    // Whole samples of hold: 50 ms at 48000 Hz gives 48000 * 50 / 1000 = 2400. A negative time
    // counts as 0, a NaN fails the comparison in the next step and gives 0 too, and a huge value
    // saturates instead of overflowing.
    const float hold = std::floor(rate * std::max(t.gate->hold_ms, 0.0f) / 1000.0f);
    g.hold_samples = hold > 0.0f ? saturate_cast<uint64_t>(hold) : 0;
    // The gate starts closed, at full attenuation; reset_track_memories returns it to the same
    // state.
    g.gain_db = -g.range;
    d.gate = g;
  }
  if (t.delay) d.delay = build_delay(*t.delay, rate);
  if (t.reverb) d.reverb = build_reverb(*t.reverb, rate, 0, 23);
  // One slot per spec, even for those that fail, so that slot j keeps matching audio_units[j] when
  // adopt_graph passes on new parameters.
  d.inserts.resize(t.audio_units.size());
  for (size_t i = 0; i < t.audio_units.size(); ++i) {
    const AudioUnitSpec& s = t.audio_units[i];
    std::string error;
    if (state.insert_host) {
      auto r = state.insert_host->create(s, rate);
      if (r.ok())
        d.inserts[i] = std::move(r.value());
      else
        error = r.error();
    } else {
      error = "Audio Unit not installed (" + s.component_type + ":" + s.component_sub_type + ":" +
              s.manufacturer + ")";
    }
    // A missing plug-in is reported and skipped; the rest of the track still plays.
    if (!d.inserts[i])
      std::fprintf(stderr, "[morvane] bypassing Audio Unit %s:%s:%s: %s\n",
                   s.component_type.c_str(), s.component_sub_type.c_str(), s.manufacturer.c_str(),
                   error.c_str());
  }
  d.plugin_latency = insert_latency(d);
  // Clip key 0 stands for the track itself; clip_span_needs leaves that key out for the same
  // reason. Without installed effects the track has no span memory.
  if (const SpanNeed need = span_need(t.fx, 0); state.span_fx && need.any)
    d.spans = state.span_fx->make_memory(rate, need.echo);
  d.key = track_dsp_key(t);
  return d;
}

// The settings are stored beside the processing so that adopt_graph can tell whether the bus may
// be kept. They are stored even when the delay could not be allocated, so that bus is not tried
// again until its settings change.
BusDsp build_bus_dsp(const GraphBus& bus, float rate) {
  BusDsp b;
  if (bus.delay) b.delay = build_delay(*bus.delay, rate);
  if (bus.reverb) b.reverb = build_reverb(*bus.reverb, rate, 41, 67);
  b.delay_settings = bus.delay;
  b.reverb_settings = bus.reverb;
  return b;
}

MasterChain build_master_dsp(const GraphMaster& m, float rate) {
  MasterChain c;
  c.compressor = new_compressor(m.compressor, rate);
  c.low.l = c.low.r = dsp::low_shelf(120.0f, m.tilt_low_db, rate);
  c.high.l = c.high.r = dsp::high_shelf(8000.0f, m.tilt_high_db, rate);
  return c;
}

ClipEqState build_clip_eq(float low_db, float high_db, float rate) {
  ClipEqState e;
  e.low.l = e.low.r = dsp::low_shelf(120.0f, low_db, rate);
  e.high.l = e.high.r = dsp::high_shelf(8000.0f, high_db, rate);
  e.eq_low_db = low_db;
  e.eq_high_db = high_db;
  return e;
}

// Only a shelf whose gain changed gets new coefficients. Replacing the whole filter instead would
// clear its memory and could click in the middle of a clip.
ClipEqRetune retune_clip_eq(ClipEqState& e, float low_db, float high_db, float rate) {
  ClipEqRetune r;
  if (e.eq_low_db != low_db) {
    dsp::Biquad q = dsp::low_shelf(120.0f, low_db, rate);
    e.low.l.set_coefficients(q);
    e.low.r.set_coefficients(q);
    e.eq_low_db = low_db;
    r.low = true;
  }
  if (e.eq_high_db != high_db) {
    dsp::Biquad q = dsp::high_shelf(8000.0f, high_db, rate);
    e.high.l.set_coefficients(q);
    e.high.r.set_coefficients(q);
    e.eq_high_db = high_db;
    r.high = true;
  }
  return r;
}

// Brings the EQ map in line with the graph: new clips get fresh filters, known ones are retuned in
// place, and entries without a clip are erased.
void sync_clip_eq(MixerState& state, const EngineGraph& graph) {
  const float rate = state.sample_rate;
  std::unordered_map<uint64_t, bool> live;
  for (const GraphTrack& t : graph.tracks) {
    for (const GraphClip& c : t.clips) {
      // A clip with both shelves at 0 dB needs no filter and is not marked live, so an entry it
      // had is dropped below; raising a gain later starts from empty memories.
      if (c.eq_low_db == 0.0f && c.eq_high_db == 0.0f) continue;
      live[c.key] = true;
      auto it = state.clip_eq.find(c.key);
      if (it == state.clip_eq.end())
        state.clip_eq.emplace(c.key, build_clip_eq(c.eq_low_db, c.eq_high_db, rate));
      else
        retune_clip_eq(it->second, c.eq_low_db, c.eq_high_db, rate);
    }
  }
  std::erase_if(state.clip_eq, [&](const auto& kv) { return !live.count(kv.first); });
}

std::unordered_map<uint64_t, SpanNeed> clip_span_needs(const EngineGraph& graph) {
  std::unordered_map<uint64_t, SpanNeed> needs;
  for (const GraphTrack& t : graph.tracks) {
    for (const FxSpan& s : t.fx) {
      if (!is_signal_span(s.kind) || s.clip_key == 0) continue;
      SpanNeed& n = needs[s.clip_key];
      n.any = true;
      // Several spans can name the same clip; one echo among them is enough for the clip to need
      // echo memory.
      n.echo |= s.kind == FxKind::Echo;
    }
  }
  return needs;
}

void sync_fx_span_states(MixerState& state, const EngineGraph& graph) {
  if (!state.span_fx) {
    state.span_states.clear();
    return;
  }
  const auto needs = clip_span_needs(graph);
  for (const auto& [key, need] : needs) {
    auto& slot = state.span_states[key];
    // A memory that already covers the need is kept, with the sound still ringing in it. A new
    // slot is null and a changed need may not be covered; both get a new memory.
    if (!memory_serves(slot.get(), need)) slot = state.span_fx->make_memory(state.sample_rate, need.echo);
  }
  std::erase_if(state.span_states, [&](const auto& kv) { return !needs.count(kv.first); });
}

// Delays every audible track to match the one with the most plug-in latency. With audible tracks
// at 0 and 512 frames and a silent one at 1024, the mix latency is 512: the first track waits 512
// frames, the other two none. It reads plugin_latency, so it must follow every change to the
// inserts.
void max_plugin_latency(MixerState& state, const EngineGraph& graph) {
  uint32_t latency = 0;
  const size_t n = std::min(graph.tracks.size(), state.track_dsps.size());
  for (size_t i = 0; i < n; ++i)
    if (graph.tracks[i].audible) latency = std::max(latency, state.track_dsps[i].plugin_latency);
  state.latency_frames = latency;
  for (size_t i = 0; i < state.track_dsps.size(); ++i) {
    TrackDsp& d = state.track_dsps[i];
    size_t want = 0;
    if (i < graph.tracks.size() && graph.tracks[i].audible && latency > d.plugin_latency)
      want = latency - d.plugin_latency;
    // An unchanged delay keeps its buffered audio; clearing it would cut a gap into a playing
    // track.
    if (want == d.delay_frames) continue;
    d.delay_frames = want;
    d.align.assign(want * 2, 0.0f);
    d.align_index = 0;
  }
}

// For each clip, lists the later clips of its track that cover part of it; later means further on
// in the list, whatever the start times. The entries point into the graph, so they must be
// computed again for each new graph and not used after it is gone.
void compute_overlaps(MixerState& state, const EngineGraph& graph) {
  state.overlaps.assign(graph.tracks.size(), {});
  for (size_t ti = 0; ti < graph.tracks.size(); ++ti) {
    const auto& clips = graph.tracks[ti].clips;
    auto& per_clip = state.overlaps[ti];
    per_clip.assign(clips.size(), {});
    for (size_t i = 0; i < clips.size(); ++i) {
      const double si = clips[i].start, ei = clips[i].end();
      for (size_t j = i + 1; j < clips.size(); ++j) {
        const GraphClip& cj = clips[j];
        // A muted clip or one without length (a NaN length included) covers nothing.
        if (cj.muted || !(cj.dur > 0.0)) continue;
        const double sj = cj.start, ej = cj.end();
        // A clip from 0 to 10 s under a later one from 8 to 12 s gets the interval 8 to 10. Clips
        // that only touch, one ending at 10 and the next starting at 10, do not overlap.
        if (sj < ei && ej > si) per_clip[i].push_back({std::max(si, sj), std::min(ei, ej), &cj});
      }
    }
  }
  state.overlaps_graph = &graph;
}

void resync_mixer(MixerState& state, const EngineGraph& graph) {
  state.track_dsps.clear();
  state.track_dsps.reserve(graph.tracks.size());
  for (const GraphTrack& t : graph.tracks) state.track_dsps.push_back(build_track_dsp(t, state));
  state.bus_dsps.clear();
  state.bus_dsps.reserve(graph.buses.size());
  for (const GraphBus& b : graph.buses)
    state.bus_dsps.push_back(build_bus_dsp(b, state.sample_rate));
  state.master.reset();
  if (graph.master) state.master = build_master_dsp(*graph.master, state.sample_rate);
  state.master_settings = graph.master;
  state.clip_eq.clear();
  sync_clip_eq(state, graph);
  state.span_states.clear();
  sync_fx_span_states(state, graph);
  for (TrackDsp& d : state.track_dsps) {
    d.delay_frames = 0;
    d.align.clear();
    d.align_index = 0;
  }
  // Runs once all tracks exist, since the longest latency among them decides every alignment
  // delay.
  max_plugin_latency(state, graph);
  compute_overlaps(state, graph);
  state.primed = false;
}

// Unlike resync_mixer this leaves primed alone, so playback carries on across the change with its
// tails and filter memories. Tracks are matched by position: inserting one at the top compares
// each following track with its former neighbour. The state must still run at the rate its
// processing was built for.
void adopt_graph(MixerState& state, const EngineGraph& graph) {
  const size_t n = graph.tracks.size();
  if (state.track_dsps.size() > n) state.track_dsps.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const GraphTrack& t = graph.tracks[i];
    if (i < state.track_dsps.size()) {
      TrackDsp& d = state.track_dsps[i];
      TrackDspKey key = track_dsp_key(t);
      if (d.key == key) {
        d.key = std::move(key);
        if (const SpanNeed need = span_need(t.fx, 0); !memory_serves(d.spans.get(), need))
          d.spans = state.span_fx && need.any ? state.span_fx->make_memory(state.sample_rate, need.echo)
                                              : nullptr;
        for (size_t j = 0; j < d.inserts.size() && j < t.audio_units.size(); ++j)
          if (d.inserts[j]) d.inserts[j]->apply_parameters(t.audio_units[j].parameters);
        // New parameter values can change the latency of a plug-in, so it is summed again before
        // max_plugin_latency runs below.
        d.plugin_latency = insert_latency(d);
      } else {
        d = build_track_dsp(t, state);
      }
    } else {
      state.track_dsps.push_back(build_track_dsp(t, state));
    }
  }

  if (state.bus_dsps.size() > graph.buses.size()) state.bus_dsps.resize(graph.buses.size());
  for (size_t j = 0; j < graph.buses.size(); ++j) {
    const GraphBus& b = graph.buses[j];
    if (j < state.bus_dsps.size()) {
      BusDsp& d = state.bus_dsps[j];
      if (d.delay_settings == b.delay && d.reverb_settings == b.reverb) continue;
      d = build_bus_dsp(b, state.sample_rate);
    } else {
      state.bus_dsps.push_back(build_bus_dsp(b, state.sample_rate));
    }
  }

  // Keeping the chain needs a built master and equal settings on both sides; if the new graph has
  // no master, the old one is removed.
  const bool keep_master = state.master && state.master_settings && graph.master &&
                           *state.master_settings == *graph.master;
  if (!keep_master) {
    state.master.reset();
    if (graph.master) state.master = build_master_dsp(*graph.master, state.sample_rate);
  }
  state.master_settings = graph.master;
  sync_clip_eq(state, graph);
  sync_fx_span_states(state, graph);
  max_plugin_latency(state, graph);
  compute_overlaps(state, graph);
}

// Clears only what the signal left behind; coefficients, settings and plug-in instances stay.
void reset_track_memories(TrackDsp& d) noexcept {
  if (d.high_pass) {
    d.high_pass->l.reset();
    d.high_pass->r.reset();
  }
  for (StereoBiquad& b : d.eq_bands) {
    b.l.reset();
    b.r.reset();
  }
  if (d.compressor) d.compressor->env = 0.0f;
  if (d.deharsh) d.deharsh->reset();
  if (d.gate) {
    d.gate->gain_db = -d.gate->range;
    d.gate->env = 0.0f;
    d.gate->hold_left = 0;
  }
  if (d.delay)
    for (auto& line : *d.delay) line.reset();
  if (d.reverb)
    for (auto& r : *d.reverb) r.reset();
  for (auto& ins : d.inserts)
    if (ins) ins->reset();
  // Filled with zeros, not emptied: the buffer must keep the length that delay_frames promises,
  // and nothing may be allocated here.
  std::fill(d.align.begin(), d.align.end(), 0.0f);
  d.align_index = 0;
  if (d.spans) d.spans->reset();
}

void reset_bus_memories(BusDsp& b) noexcept {
  if (b.delay)
    for (auto& line : *b.delay) line.reset();
  if (b.reverb)
    for (auto& r : *b.reverb) r.reset();
}

void reset_master_memories(MasterChain& m) noexcept {
  m.compressor.env = 0.0f;
  m.low.l.reset();
  m.low.r.reset();
  m.high.l.reset();
  m.high.r.reset();
}

void reset_mixer_memories(MixerState& state) {
  for (TrackDsp& d : state.track_dsps) reset_track_memories(d);
  for (auto& [key, eq] : state.clip_eq) {
    eq.low.l.reset();
    eq.low.r.reset();
    eq.high.l.reset();
    eq.high.r.reset();
  }
  for (auto& [key, mem] : state.span_states)
    if (mem) mem->reset();
  for (BusDsp& b : state.bus_dsps) reset_bus_memories(b);
  if (state.master) reset_master_memories(*state.master);
  state.primed = false;
}

void convert_sources_for_mix(EngineGraph& graph, uint32_t rate) {
  for (GraphTrack& t : graph.tracks)
    for (GraphClip& c : t.clips) c.at_mix_rate = media::rate_slot(c.source, rate);
}

void convert_published_sources_for_mix(EngineShared& engine, uint32_t rate) {
  const GraphPtr g = engine.load_graph();
  if (!g) return;
  // The change is made on a copy, because a renderer may be reading the published graph at this
  // moment.
  auto copy = std::make_unique<EngineGraph>(*g);
  convert_sources_for_mix(*copy, rate);
  engine.replace_graph_if(g, std::move(copy));
}

bool graph_needs_conversion(const EngineGraph& graph, uint32_t rate) {
  for (const GraphTrack& t : graph.tracks)
    for (const GraphClip& c : t.clips) {
      if (c.source->sample_rate() == rate) continue;
      // A slot counts only if it is for this very rate and finished; one for another rate or still
      // converting does not help.
      if (!(c.at_mix_rate && c.at_mix_rate->rate() == rate && c.at_mix_rate->ready())) return true;
    }
  return false;
}

// Works in three steps: collect the distinct sources at another rate, convert those that are not
// ready on several threads, then copy the graph with the sources swapped. The given graph is never
// changed. `cancelled` is passed to every thread without a lock, so it must stand concurrent
// calls, and `progress` may be called from a thread other than the caller's.
Result<std::unique_ptr<EngineGraph>> graph_at_rate(const EngineGraph& graph, uint32_t rate,
                                                   const std::function<bool()>& cancelled,
                                                   size_t threads,
                                                   const std::function<void(float)>& progress) {
  // Each source once, whatever the number of clips that play it.
  std::map<const media::Source*, media::SourcePtr> converted;
  for (const GraphTrack& t : graph.tracks)
    for (const GraphClip& c : t.clips) {
      if (c.source->sample_rate() == rate || converted.count(c.source.get())) continue;
      media::SourcePtr ready;
      if (c.at_mix_rate && c.at_mix_rate->rate() == rate && c.at_mix_rate->ready())
        ready = c.at_mix_rate->converted();
      // A null entry marks a source that still has to be converted.
      converted.emplace(c.source.get(), ready);
    }
  if (converted.empty()) return std::unique_ptr<EngineGraph>();

  // Pairs each source with the map entry that receives its result. The pointers stay valid because
  // std::map does not move its entries and none are added from here on.
  std::vector<std::pair<media::SourcePtr, media::SourcePtr*>> todo;
  for (const GraphTrack& t : graph.tracks)
    for (const GraphClip& c : t.clips) {
      auto it = converted.find(c.source.get());
      if (it == converted.end() || it->second) continue;
      if (std::none_of(todo.begin(), todo.end(),
                       [&](const auto& p) { return p.second == &it->second; }))
        todo.emplace_back(c.source, &it->second);
    }
  std::vector<std::string> failures(todo.size());
  // Progress in frames of the sources to convert, summed over the threads; reported under a
  // lock so that the caller sees one call at a time and a fraction that never falls.
  double all_frames = 0.0;
  for (const auto& [src, slot] : todo) all_frames += static_cast<double>(src->frames());
  std::vector<double> done_frames(todo.size(), 0.0);
  std::mutex progress_mutex;
  float reported = 0.0f;
  auto report = [&](size_t k, float fraction) {
    if (!progress || !(all_frames > 0.0)) return;
    std::lock_guard lk(progress_mutex);
    // Sources weigh by their length: with 300 and 100 frames to convert, the first one half done
    // gives 150 / 400 = 0.375.
    done_frames[k] = static_cast<double>(fraction) * static_cast<double>(todo[k].first->frames());
    double sum = 0.0;
    for (double d : done_frames) sum += d;
    const auto f = static_cast<float>(std::clamp(sum / all_frames, 0.0, 1.0));
    if (f <= reported) return;
    reported = f;
    progress(f);
  };
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The counter gives each index to exactly one thread, so every result and failure slot has a
    // single writer and needs no lock.
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      Result<media::SourcePtr> r = media::convert_source(
          todo[k].first, rate, [&report, k](float f) { report(k, f); }, cancelled);
      if (r.ok())
        *todo[k].second = std::move(r).value();
      else
        failures[k] = r.error();
    }
  };
  // hardware_concurrency may answer 0 when the number of cores is unknown; one thread is used
  // then.
  size_t n = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  n = std::min(n, todo.size());
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread does its share in work() too. With a single source, or
  // none left to convert, no thread is started.
  for (size_t i = 1; i < n; ++i) pool.emplace_back(work);
  work();
  // All threads must be done before the results are read; they also hold references to locals of
  // this function.
  for (std::thread& th : pool) th.join();
  for (const std::string& f : failures)
    if (!f.empty()) return err(f);
  // Covers the cases in which report never reached 1, such as when every source was already
  // converted.
  if (progress && reported < 1.0f) progress(1.0f);

  auto copy = std::make_unique<EngineGraph>(graph);
  for (GraphTrack& t : copy->tracks)
    for (GraphClip& c : t.clips) {
      auto it = converted.find(c.source.get());
      if (it == converted.end()) continue;
      c.source = it->second;
      // The new source already runs at the mix rate, so the slot for a converted version is no
      // longer needed.
      c.at_mix_rate.reset();
    }
  return copy;
}

}  // namespace morvane::engine
