#include "playback/output_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "app/threads.hpp"

namespace morvane::playback {

using namespace morvane::engine;

namespace {
thread_local bool t_in_audio_callback = false;
}  // namespace

bool in_audio_callback() noexcept { return t_in_audio_callback; }
void set_in_audio_callback(bool on) noexcept { t_in_audio_callback = on; }

// Everything the callback needs to move a mixer state onto a new graph, built off the audio
// thread. After the swap it carries what the callback let go of back to the worker.
struct PreparedMix {
  GraphPtr graph;
  std::vector<TrackDsp> tracks;      // fresh entries; placeholders where kept
  std::vector<uint8_t> keep_track;   // 1: take the live entry of the same index
  std::vector<uint8_t> new_align;    // 1: a kept track gets `align[i]` and `delay_frames[i]`
  std::vector<std::vector<float>> align;
  std::vector<size_t> delay_frames;
  std::vector<BusDsp> buses;
  std::vector<uint8_t> keep_bus;
  std::optional<MasterChain> master;
  bool keep_master = false;
  std::optional<GraphMaster> master_settings;
  decltype(MixerState::clip_eq) clip_eq;
  struct EqCarry {
    uint64_t key = 0;
    bool low_changed = false;
    bool high_changed = false;
  };
  std::vector<EqCarry> eq_carry;  // entries whose filter memory moves over from the live map
  decltype(MixerState::span_states) span_states;
  std::vector<uint64_t> span_carry;  // span memories that move over from the live map
  std::vector<uint8_t> new_spans;    // 1: a kept track gets `track_spans[i]` (null: none)
  std::vector<std::unique_ptr<SpanMemory>> track_spans;
  std::vector<std::vector<std::vector<Interval>>> overlaps;
  std::vector<float> track_peaks;
  std::vector<float> bus_bufs;  // empty when the live buffer is large enough
  uint32_t latency_frames = 0;
  // Plug-in latency per track as assumed here; the callback writes what kept inserts report
  // after their new parameter values, and flags a difference so the worker realigns.
  std::vector<uint32_t> plugin_latency;
  bool latency_changed = false;
  // Per kept track and insert: the parameter values it takes, checked and converted here.
  std::vector<std::vector<ParameterValues>> insert_values;
  PreparedMix* next = nullptr;  // the way back
};

// What the live mixer holds, as far as preparation is concerned.
struct MixPreparer::Base {
  std::vector<TrackDspKey> track_keys;
  std::vector<uint32_t> plugin_latency;
  std::vector<size_t> delay_frames;
  std::vector<std::pair<std::optional<DelaySettings>, std::optional<ReverbSettings>>> buses;
  std::optional<GraphMaster> master;  // the chain exists exactly when this is present
  std::unordered_map<uint64_t, std::pair<float, float>> clip_eq;
  std::unordered_map<uint64_t, bool> spans;  // clip key -> the memory has echo lines
  std::vector<SpanNeed> track_spans;         // what each track's own span memory serves
  // Each track's inserts. They live in the live mixer, but only this worker frees them (when
  // they ride back), so they outlive any preparation; only their fixed parameter lists are read.
  std::vector<std::vector<const Insert*>> inserts;
  size_t bus_buf_size = 0;
};

MixPreparer::MixPreparer(std::shared_ptr<EngineShared> engine, uint32_t channels, float rate)
    : engine_(std::move(engine)), channels_(channels), rate_(rate), base_(std::make_unique<Base>()) {}

MixPreparer::~MixPreparer() {
  stop_worker();
  delete ready_.exchange(nullptr);
  free_returned();
}

PreparedMix* MixPreparer::take_ready() noexcept {
  return ready_.exchange(nullptr, std::memory_order_acq_rel);
}

void MixPreparer::give_back(PreparedMix* done) noexcept {
  PreparedMix* head = returned_.load(std::memory_order_relaxed);
  do {
    done->next = head;
  } while (!returned_.compare_exchange_weak(head, done, std::memory_order_release,
                                            std::memory_order_relaxed));
}

void MixPreparer::free_returned() {
  PreparedMix* p = returned_.exchange(nullptr, std::memory_order_acquire);
  bool any = p != nullptr;
  while (p) {
    PreparedMix* next = p->next;
    if (p->latency_changed && !realign_) realign_ = std::move(p->plugin_latency);
    delete p;
    p = next;
  }
  if (any) engine_->collect_retired_graphs();
}

bool MixPreparer::step() {
  free_returned();
  GraphPtr g = engine_->load_graph();
  if (!g || (g == prepared_for_ && !realign_)) return false;

  // Withdraw a preparation the callback has not taken; otherwise it took it and the live state
  // is what that preparation described.
  if (PreparedMix* withdrawn = ready_.exchange(nullptr, std::memory_order_acq_rel)) {
    delete withdrawn;
    pending_base_.reset();
  } else if (pending_base_) {
    base_ = std::move(pending_base_);
  }
  // Kept inserts changed their latency with new parameter values: prepare again (every track
  // is kept) so that the alignment follows.
  if (realign_) {
    if (realign_->size() == base_->plugin_latency.size()) base_->plugin_latency = *realign_;
    realign_.reset();
  }
  prepared_for_ = g;
  // A graph that cannot be prepared (no memory for its processing, say) is skipped: the live
  // mixer keeps playing what it has, and the next graph is prepared afresh.
  try {
    prepare(g);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morvane audio] could not prepare the new graph (%s); playing the previous one\n",
                 e.what());
    return false;
  } catch (...) {
    std::fprintf(stderr, "[morvane audio] could not prepare the new graph (unknown failure); playing the previous one\n");
    return false;
  }
}

void MixPreparer::prepare(const GraphPtr& g) {
  const Base& base = *base_;
  auto next = std::make_unique<Base>();
  auto mix = std::make_unique<PreparedMix>();
  MixerState proto(channels_, rate_);
  const EngineGraph& graph = *g;
  const size_t n = graph.tracks.size();

  // Tracks by index: kept when the parameter key compares equal.
  mix->tracks.resize(n);
  mix->keep_track.assign(n, 0);
  mix->new_align.assign(n, 0);
  mix->align.resize(n);
  mix->delay_frames.assign(n, 0);
  mix->new_spans.assign(n, 0);
  mix->track_spans.resize(n);
  next->track_keys.reserve(n);
  next->plugin_latency.assign(n, 0);
  next->delay_frames.assign(n, 0);
  next->track_spans.assign(n, SpanNeed{});
  next->inserts.resize(n);
  mix->insert_values.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const GraphTrack& t = graph.tracks[i];
    TrackDspKey key = track_dsp_key(t);
    if (i < base.track_keys.size() && base.track_keys[i] == key) {
      mix->keep_track[i] = 1;
      next->plugin_latency[i] = base.plugin_latency[i];
      if (i < base.inserts.size()) {
        next->inserts[i] = base.inserts[i];
        for (size_t j = 0; j < next->inserts[i].size(); ++j) {
          const Insert* ins = next->inserts[i][j];
          mix->insert_values[i].push_back(ins && j < t.audio_units.size()
                                              ? ins->accept_parameters(t.audio_units[j].parameters)
                                              : ParameterValues{});
        }
      }
      // The track's own span memory follows its spans, which the key leaves out.
      SpanNeed need = proto.span_fx ? span_need(t.fx, 0) : SpanNeed{};
      const SpanNeed held = base.track_spans[i];
      const bool serves = need.any ? held.any && (!need.echo || held.echo) : !held.any;
      if (serves) {
        next->track_spans[i] = held;
      } else {
        mix->new_spans[i] = 1;
        if (need.any) mix->track_spans[i] = proto.span_fx->make_memory(rate_, need.echo);
        next->track_spans[i] = need;
      }
    } else {
      mix->tracks[i] = build_track_dsp(t, proto);
      next->plugin_latency[i] = mix->tracks[i].plugin_latency;
      for (const auto& ins : mix->tracks[i].inserts) next->inserts[i].push_back(ins.get());
      if (const SpanMemory* m = mix->tracks[i].spans.get())
        next->track_spans[i] = SpanNeed{true, m->has_echo()};
    }
    next->track_keys.push_back(std::move(key));
  }
  // Plug-in latency alignment over the audible tracks.
  uint32_t latency = 0;
  for (size_t i = 0; i < n; ++i)
    if (graph.tracks[i].audible) latency = std::max(latency, next->plugin_latency[i]);
  mix->latency_frames = latency;
  mix->plugin_latency = next->plugin_latency;
  for (size_t i = 0; i < n; ++i) {
    size_t want = 0;
    if (graph.tracks[i].audible && latency > next->plugin_latency[i])
      want = latency - next->plugin_latency[i];
    next->delay_frames[i] = want;
    if (mix->keep_track[i]) {
      if (want != base.delay_frames[i]) {
        mix->new_align[i] = 1;
        mix->align[i].assign(want * 2, 0.0f);
        mix->delay_frames[i] = want;
      }
    } else {
      TrackDsp& d = mix->tracks[i];
      d.delay_frames = want;
      d.align.assign(want * 2, 0.0f);
      d.align_index = 0;
    }
  }

  // Buses by index: kept when the delay and reverb settings are equal.
  const size_t nb = graph.buses.size();
  mix->buses.resize(nb);
  mix->keep_bus.assign(nb, 0);
  for (size_t j = 0; j < nb; ++j) {
    const GraphBus& b = graph.buses[j];
    if (j < base.buses.size() && base.buses[j].first == b.delay && base.buses[j].second == b.reverb)
      mix->keep_bus[j] = 1;
    else
      mix->buses[j] = build_bus_dsp(b, rate_);
    next->buses.emplace_back(b.delay, b.reverb);
  }

  // Master: kept when both settings are present and equal.
  mix->keep_master = base.master && graph.master && *base.master == *graph.master;
  if (!mix->keep_master && graph.master) mix->master = build_master_dsp(*graph.master, rate_);
  mix->master_settings = graph.master;
  next->master = graph.master;

  // Clip EQ by clip key: memories carry over, coefficients follow changed values.
  std::unordered_map<uint64_t, size_t> carry_index;
  for (const GraphTrack& t : graph.tracks) {
    for (const GraphClip& c : t.clips) {
      if (c.eq_low_db == 0.0f && c.eq_high_db == 0.0f) continue;
      auto it = mix->clip_eq.find(c.key);
      if (it == mix->clip_eq.end()) {
        auto old = base.clip_eq.find(c.key);
        if (old == base.clip_eq.end()) {
          mix->clip_eq.emplace(c.key, build_clip_eq(c.eq_low_db, c.eq_high_db, rate_));
          next->clip_eq[c.key] = {c.eq_low_db, c.eq_high_db};
          continue;
        }
        it = mix->clip_eq.emplace(c.key, build_clip_eq(old->second.first, old->second.second, rate_))
                 .first;
        carry_index[c.key] = mix->eq_carry.size();
        mix->eq_carry.push_back({c.key, false, false});
      }
      ClipEqState& e = it->second;
      ClipEqRetune changed = retune_clip_eq(e, c.eq_low_db, c.eq_high_db, rate_);
      if (auto ci = carry_index.find(c.key); ci != carry_index.end()) {
        mix->eq_carry[ci->second].low_changed |= changed.low;
        mix->eq_carry[ci->second].high_changed |= changed.high;
      }
      next->clip_eq[c.key] = {e.eq_low_db, e.eq_high_db};
    }
  }

  // DJ span memories by clip key: carried over when the live one serves, else fresh.
  if (proto.span_fx) {
    for (const auto& [key, need] : clip_span_needs(graph)) {
      auto old = base.spans.find(key);
      if (old != base.spans.end() && (!need.echo || old->second)) {
        mix->span_states.emplace(key, nullptr);
        mix->span_carry.push_back(key);
        next->spans.emplace(key, old->second);
      } else {
        mix->span_states.emplace(key, proto.span_fx->make_memory(rate_, need.echo));
        next->spans.emplace(key, need.echo);
      }
    }
  }

  compute_overlaps(proto, graph);
  mix->overlaps = std::move(proto.overlaps);
  mix->track_peaks.assign(n, 0.0f);
  const size_t bus_buf = 2 * kMaxMixFrames * nb;
  if (bus_buf > base.bus_buf_size) {
    mix->bus_bufs.assign(bus_buf, 0.0f);
    next->bus_buf_size = bus_buf;
  } else {
    next->bus_buf_size = base.bus_buf_size;
  }
  mix->graph = g;

  pending_base_ = std::move(next);
  ready_.store(mix.release(), std::memory_order_release);
}

void MixPreparer::start_worker() {
  stop_worker();
  stop_ = false;
  auto t = spawn_thread("morvane-mixprep", [this] {
    while (!stop_.load()) {
      const uint64_t seen = engine_->graph_generation();
      try {
        step();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[morvane audio] graph preparation: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[morvane audio] graph preparation: unknown failure\n");
      }
      engine_->wait_graph_change(seen, std::chrono::milliseconds(20), &stop_);
    }
  });
  if (t.ok())
    worker_ = std::move(*t);
  else
    std::fprintf(stderr, "[morvane audio] graph preparation thread: %s\n", t.error().c_str());
}

void MixPreparer::stop_worker() {
  stop_ = true;
  engine_->wake_graph_waiters();
  if (worker_.joinable()) worker_.join();
}

OutputRender::OutputRender(std::shared_ptr<EngineShared> e, uint32_t ch, double rate)
    : mixer(std::max<uint32_t>(ch, 1), static_cast<float>(rate)),
      engine(std::move(e)),
      channels(std::max<uint32_t>(ch, 1)),
      rate_hz(rate) {
  scratch.reserve(channels * kScratchFrames);
  shuttle_buf.reserve(channels * kMaxMixFrames);  // never grows past this: see render_output
  engine::reserve_block_scratch(mixer, kMaxMixFrames);
  play_pos = engine->position_sec.load(std::memory_order_relaxed);
  preparer = std::make_shared<MixPreparer>(engine, mixer.channels, mixer.sample_rate);
}

OutputRender::~OutputRender() {
  if (preparer) preparer->stop_worker();
}

namespace {

// audio thread; moves and swaps only.
void adopt(OutputRender& r, PreparedMix& p) noexcept {
  MixerState& st = r.mixer;
  const size_t n = p.tracks.size();
  for (size_t i = 0; i < n && i < st.track_dsps.size(); ++i) {
    if (!p.keep_track[i]) continue;
    std::swap(p.tracks[i], st.track_dsps[i]);
    TrackDsp& d = p.tracks[i];
    if (!d.inserts.empty()) {
      uint32_t latency = 0;
      const std::vector<ParameterValues>& values = p.insert_values[i];
      for (size_t j = 0; j < d.inserts.size(); ++j) {
        if (!d.inserts[j]) continue;
        if (j < values.size()) d.inserts[j]->set_accepted(values[j]);
        latency += d.inserts[j]->latency();
      }
      d.plugin_latency = latency;
      if (i < p.plugin_latency.size() && p.plugin_latency[i] != latency) {
        p.plugin_latency[i] = latency;
        p.latency_changed = true;
      }
    }
    if (p.new_spans[i]) std::swap(d.spans, p.track_spans[i]);
    if (p.new_align[i]) {
      std::swap(d.align, p.align[i]);
      d.delay_frames = p.delay_frames[i];
      d.align_index = 0;
    }
  }
  std::swap(st.track_dsps, p.tracks);

  for (size_t j = 0; j < p.buses.size() && j < st.bus_dsps.size(); ++j)
    if (p.keep_bus[j]) std::swap(p.buses[j], st.bus_dsps[j]);
  std::swap(st.bus_dsps, p.buses);

  if (!p.keep_master) std::swap(st.master, p.master);
  st.master_settings = p.master_settings;

  for (const PreparedMix::EqCarry& c : p.eq_carry) {
    auto old = st.clip_eq.find(c.key);
    auto fresh = p.clip_eq.find(c.key);
    if (old == st.clip_eq.end() || fresh == p.clip_eq.end()) continue;
    ClipEqState e = old->second;
    if (c.low_changed) {
      e.low.l.set_coefficients(fresh->second.low.l);
      e.low.r.set_coefficients(fresh->second.low.r);
      e.eq_low_db = fresh->second.eq_low_db;
    }
    if (c.high_changed) {
      e.high.l.set_coefficients(fresh->second.high.l);
      e.high.r.set_coefficients(fresh->second.high.r);
      e.eq_high_db = fresh->second.eq_high_db;
    }
    fresh->second = e;
  }
  std::swap(st.clip_eq, p.clip_eq);

  for (uint64_t key : p.span_carry) {
    auto fresh = p.span_states.find(key);
    auto live = st.span_states.find(key);
    if (fresh != p.span_states.end() && live != st.span_states.end())
      std::swap(fresh->second, live->second);
  }
  std::swap(st.span_states, p.span_states);

  std::swap(st.overlaps, p.overlaps);
  st.overlaps_graph = p.graph.get();
  std::swap(st.track_peaks, p.track_peaks);
  if (!p.bus_bufs.empty()) std::swap(st.bus_bufs, p.bus_bufs);
  st.latency_frames = p.latency_frames;
  std::swap(r.last_graph, p.graph);  // the previous graph rides back to the worker
}

// Raises a held peak to `v` when larger. Lock-free; the reader exchanges it with 0.
void raise_peak(std::atomic<float>& held, float v) noexcept {
  if (!(v > 0.0f)) return;  // NaN and silence leave it
  float cur = held.load(std::memory_order_relaxed);
  while (v > cur && !held.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Step 13: peaks of the first two channels over whole frames (NaN samples ignored), held until
// the meter command reads them, at least `floor_l` and `floor_r` (the mix before its clamp).
void publish_peaks(EngineShared& e, const float* out, size_t frames, size_t ch, float floor_l = 0.0f,
                   float floor_r = 0.0f) noexcept {
  float pl = floor_l, pr = floor_r;
  for (size_t f = 0; f < frames; ++f) {
    const float l = std::fabs(out[f * ch]);
    const float r = std::fabs(out[f * ch + (ch >= 2 ? 1 : 0)]);
    if (l > pl) pl = l;
    if (r > pr) pr = r;
  }
  raise_peak(e.peak_left, pl);
  raise_peak(e.peak_right, pr);
}

void feed_loudness(OutputRender& r, const float* out, size_t frames) noexcept {
  EngineShared& e = *r.engine;
  auto lk = e.loudness_meter.try_lock();
  if (!lk || lk->poisoned() || !**lk) return;
  LoudnessMeter& meter = ***lk;
  const size_t ch = r.channels;
  bool ok = true;
  if (ch == 2) {
    ok = meter.add_frames(out, frames);
  } else {
    float* stage = r.loudness_stage.data();
    for (size_t f0 = 0; f0 < frames && ok; f0 += 256) {
      const size_t m = std::min<size_t>(256, frames - f0);
      for (size_t k = 0; k < m; ++k) {
        const float* frame = out + (f0 + k) * ch;
        stage[2 * k] = frame[0];
        stage[2 * k + 1] = ch == 1 ? frame[0] : frame[1];
      }
      ok = meter.add_frames(stage, m);
    }
  }
  if (!ok) return;
  if (auto v = meter.integrated(); v && std::isfinite(*v))
    e.lufs_integrated.store(*v, std::memory_order_relaxed);
  if (auto v = meter.short_term(); v && std::isfinite(*v))
    e.lufs_short_term.store(*v, std::memory_order_relaxed);
}

void publish_position(OutputRender& r, double sec) noexcept {
  if (r.defer_position)
    r.deferred_position = sec;
  else
    r.engine->position_sec.store(sec, std::memory_order_relaxed);
}

}  // namespace

void mix_monitor_input(EngineShared& e, std::span<float> out, size_t channels) noexcept {
  const size_t n = out.size();
  if (n == 0 || !e.monitoring.load(std::memory_order_relaxed)) return;
  const uint32_t k = e.monitor_channels.load(std::memory_order_relaxed);
  const size_t take = std::max<uint32_t>(k, 1);
  auto lk = e.monitor_ring.try_lock();
  if (!lk || lk->poisoned()) return;
  if (channels == 0 || channels > n) return;
  SampleQueue& q = **lk;
  const size_t frames = n / channels;
  for (size_t f = 0; f < frames && q.size() >= take; ++f) {
    const float a = q.pop();
    float b = a;
    if (k >= 2) b = q.pop();
    for (uint32_t extra = 2; extra < k && !q.empty(); ++extra) q.pop();
    float* frame = out.data() + f * channels;
    if (channels == 1) {
      frame[0] = std::clamp(frame[0] + (a + b) * 0.5f, -1.0f, 1.0f);
    } else {
      frame[0] = std::clamp(frame[0] + a, -1.0f, 1.0f);
      frame[1] = std::clamp(frame[1] + b, -1.0f, 1.0f);
    }
  }
}

void render_output(OutputRender& r, std::span<float> out) noexcept {
  EngineShared& e = *r.engine;
  const size_t ch = r.channels;
  const size_t frames = out.size() / ch;

  // 1. Seek.
  const int64_t seek = e.pending_seek_us.exchange(-1, std::memory_order_acq_rel);
  const bool sought = seek >= 0;
  r.steady_block = false;
  if (sought) {
    r.play_pos = static_cast<double>(seek) / 1'000'000.0;
    r.last_seek_pos = r.play_pos;
    ++r.seeks_taken;
    // The tails of echoes and reverbs belong to the old place: cleared when the mix next plays.
    r.memories_stale = true;
  }

  // 2. Transport.
  const bool playing = e.playing.load(std::memory_order_relaxed);
  double rate = 1.0;
  bool scrub = false;
  if (playing)
    rate = e.play_rate.load(std::memory_order_relaxed);
  else
    scrub = e.scrubbing.load(std::memory_order_acquire) &&
            e.scrub_frames_left.load(std::memory_order_relaxed) > 0;

  // 3 and 5. A block that plays takes the newest prepared graph.
  if ((playing || scrub) && r.preparer)
    if (PreparedMix* p = r.preparer->take_ready()) {
      adopt(r, *p);
      r.preparer->give_back(p);
    }
  const EngineGraph* g = r.last_graph.get();

  // 4. Idle block.
  if (!g || !(playing || scrub)) {
    std::fill(out.begin(), out.end(), 0.0f);
    mix_monitor_input(e, out, ch);
    if (!scrub) publish_position(r, r.play_pos);
    publish_peaks(e, out.data(), frames, ch);
    return;
  }

  // 6. Memory clear after a seek (not during a scrub grain).
  if (r.memories_stale && !scrub) {
    reset_mixer_memories(r.mixer);
    r.memories_stale = false;
  }

  // 7. Overrides.
  for (size_t i = 0; i < kPreviewTracks; ++i) {
    const float gain = e.preview_gain[i].load(std::memory_order_relaxed);
    const float pan = e.preview_pan[i].load(std::memory_order_relaxed);
    r.previews[i].gain = std::isfinite(gain) ? gain : std::numeric_limits<float>::quiet_NaN();
    r.previews[i].pan = std::isfinite(pan) ? pan : std::numeric_limits<float>::quiet_NaN();
  }
  const float master_gain = e.master_gain.load(std::memory_order_relaxed);

  // 8. Mix, in slices of at most kMaxMixFrames mixed frames (the size every buffer has).
  const bool normal = std::fabs(rate - 1.0) < 0.000001;
  const double speed = normal ? 1.0 : std::fabs(rate);
  const size_t slice = std::max<size_t>(
      static_cast<size_t>(static_cast<double>(kMaxMixFrames) / std::max(speed, 1.0)), 1);
  double pos = r.play_pos;
  float mix_peak_l = 0.0f, mix_peak_r = 0.0f;
  const size_t metered = std::min({g->tracks.size(), kPreviewTracks});
  // The peaks of each mixed slice, before the final clamp; tracks' held until read.
  auto hold_peaks = [&]() noexcept {
    mix_peak_l = std::max(mix_peak_l, r.mixer.out_peak_left);
    mix_peak_r = std::max(mix_peak_r, r.mixer.out_peak_right);
    const size_t m = std::min(metered, r.mixer.track_peaks.size());
    for (size_t i = 0; i < m; ++i) raise_peak(e.track_meter_peaks[i], r.mixer.track_peaks[i]);
  };
  for (size_t at = 0; at < frames; at += slice) {
    const size_t n = std::min(slice, frames - at);
    std::span<float> piece = out.subspan(at * ch, n * ch);
    if (normal) {
      mix_block(r.mixer, *g, piece, true, r.previews, pos, master_gain);
      hold_peaks();
      pos += static_cast<double>(n) / r.rate_hz;
      continue;
    }
    const size_t src = std::clamp<size_t>(
        static_cast<size_t>(std::llround(static_cast<double>(n) * speed)), 2, kMaxMixFrames);
    const double start =
        rate >= 0.0 ? pos : std::max(pos - static_cast<double>(src) / r.rate_hz, 0.0);
    r.shuttle_buf.resize(src * ch);
    mix_block(r.mixer, *g, r.shuttle_buf, true, r.previews, start, master_gain);
    hold_peaks();
    const double d = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (size_t i = 0; i < n; ++i) {
      const double p = (static_cast<double>(i) / d) * static_cast<double>(src - 1);
      const size_t i0 = static_cast<size_t>(std::floor(p));
      const size_t i1 = std::min(i0 + 1, src - 1);
      const float t = static_cast<float>(p - static_cast<double>(i0));
      const size_t to = rate >= 0.0 ? i : n - 1 - i;
      for (size_t c = 0; c < ch; ++c) {
        const float a = r.shuttle_buf[i0 * ch + c];
        const float b = r.shuttle_buf[i1 * ch + c];
        piece[to * ch + c] = a + (b - a) * t;
      }
    }
    if (playing) pos = std::max(pos + rate * static_cast<double>(n) / r.rate_hz, 0.0);
  }

  // 9. Loudness, at normal speed only.
  if (playing && normal) feed_loudness(r, out.data(), frames);

  // 10-13. Monitor, peaks, track meters.
  mix_monitor_input(e, out, ch);
  publish_peaks(e, out.data(), frames, ch, mix_peak_l, mix_peak_r);

  // 14. Advance.
  r.steady_block = playing && normal && rate > 0.0;
  if (playing) {
    r.play_pos += rate * static_cast<double>(frames) / r.rate_hz;
    if (r.play_pos <= 0.0) {
      r.play_pos = 0.0;
      if (rate < 0.0) e.playing.store(false, std::memory_order_relaxed);
    }
    publish_position(r, r.play_pos);
    if (rate > 0.0 && g->end_sec > 0.0 && r.play_pos >= g->end_sec)
      e.playing.store(false, std::memory_order_relaxed);
  } else {
    r.play_pos += static_cast<double>(frames) / r.rate_hz;
    const int64_t f = static_cast<int64_t>(frames);
    const int64_t left = e.scrub_frames_left.fetch_sub(f, std::memory_order_acq_rel) - f;
    if (left < 1) {
      e.scrubbing.store(false, std::memory_order_release);
      // Back where the grain was asked for. Rendering ahead, the engine's position may still
      // lag behind the seek, so the seek itself is the reference there.
      r.play_pos = r.defer_position ? r.last_seek_pos
                                    : e.position_sec.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace morvane::playback
