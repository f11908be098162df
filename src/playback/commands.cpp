// The page's handle on live playback. Every command stores into or loads from the engine's
// shared record and answers at once; the render callback picks requests up at its next block.
// Only transport_play takes a lock (to replace the loudness meter). All run on the main thread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/json_write.hpp"
#include "app/num_cast.hpp"
#include "engine/engine_shared.hpp"
#include "playback/loudness.hpp"
#include "playback/playback.hpp"

namespace morvane::playback {
namespace {

using engine::EngineShared;
using engine::kPreviewTracks;

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

Result<std::shared_ptr<EngineShared>> engine_of(Call& c) { return c.state<EngineShared>("state"); }

// seconds → microseconds, rounded toward zero and saturated.
int64_t to_micros(double sec) { return saturate_cast<int64_t>(sec * 1'000'000.0); }

void seek_to(EngineShared& e, double sec) {
  const double v = std::isnan(sec) ? 0.0 : std::max(sec, 0.0);
  e.pending_seek_us.store(to_micros(v), std::memory_order_release);
  e.position_sec.store(v);
}

Result<std::string> transport_play(Call& c) {
  MV_TRY(auto e, engine_of(c));
  auto meter = make_loudness_meter(std::max<uint32_t>(e->sample_rate.load(), 8000));
  {
    auto lk = e->loudness_meter.lock();
    if (!lk.poisoned()) *lk = std::move(meter);
  }
  meter.reset();  // a meter refused because of a broken lock is dropped outside it
  e->lufs_integrated.store(std::numeric_limits<double>::quiet_NaN());
  e->lufs_short_term.store(std::numeric_limits<double>::quiet_NaN());
  e->playing.store(true);
  return std::string("null");
}

Result<std::string> transport_pause(Call& c) {
  MV_TRY(auto e, engine_of(c));
  e->playing.store(false);
  e->play_rate.store(1.0);
  return std::string("null");
}

Result<std::string> transport_stop(Call& c) {
  MV_TRY(auto e, engine_of(c));
  e->playing.store(false);
  e->play_rate.store(1.0);
  e->pending_seek_us.store(0, std::memory_order_release);
  e->position_sec.store(0.0);
  return std::string("null");
}

Result<std::string> seek(Call& c) {
  MV_TRY(double sec, c.args.number("sec"));
  MV_TRY(auto e, engine_of(c));
  seek_to(*e, sec);
  return std::string("null");
}

Result<std::string> scrub(Call& c) {
  MV_TRY(double sec, c.args.number("sec"));
  MV_TRY(std::optional<double> grain_sec, c.args.opt_number("grainSec"));
  MV_TRY(auto e, engine_of(c));
  seek_to(*e, sec);
  double grain = grain_sec.value_or(0.18);
  grain = std::isnan(grain) ? 0.02 : std::clamp(grain, 0.02, 1.0);
  const double rate = std::max<uint32_t>(e->sample_rate.load(), 1);
  e->scrub_frames_left.store(saturate_cast<int64_t>(std::max(grain * rate, 1.0)));
  e->scrubbing.store(true, std::memory_order_release);
  return std::string("null");
}

Result<std::string> scrub_end(Call& c) {
  MV_TRY(auto e, engine_of(c));
  e->scrubbing.store(false, std::memory_order_release);
  e->scrub_frames_left.store(0);
  return std::string("null");
}

Result<std::string> set_play_rate(Call& c) {
  MV_TRY(double rate, c.args.number("rate"));
  MV_TRY(auto e, engine_of(c));
  if (std::isfinite(rate)) e->play_rate.store(std::clamp(rate, -8.0, 8.0));
  return std::string("null");
}

Result<std::string> set_master_gain(Call& c) {
  MV_TRY(float gain, c.args.number_f32("gain"));
  MV_TRY(auto e, engine_of(c));
  if (std::isfinite(gain)) e->master_gain.store(std::clamp(gain, 0.0f, 8.0f));
  return std::string("null");
}

Result<std::string> preview_track_mix(Call& c) {
  MV_TRY(uint64_t index, c.args.integer("index"));
  MV_TRY(std::optional<float> gain, c.args.opt_number_f32("gain"));
  MV_TRY(std::optional<float> pan, c.args.opt_number_f32("pan"));
  MV_TRY(auto e, engine_of(c));
  if (index >= kPreviewTracks) return std::string("null");
  e->preview_gain[index].store(gain && std::isfinite(*gain) ? std::clamp(*gain, 0.0f, 8.0f) : kNanF);
  e->preview_pan[index].store(pan && std::isfinite(*pan) ? std::clamp(*pan, -1.0f, 1.0f) : kNanF);
  return std::string("null");
}

Result<std::string> clear_track_mix_preview(Call& c) {
  MV_TRY(uint64_t index, c.args.integer("index"));
  MV_TRY(auto e, engine_of(c));
  if (index < kPreviewTracks) {
    e->preview_gain[index].store(kNanF);
    e->preview_pan[index].store(kNanF);
  }
  return std::string("null");
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

Result<std::string> playback_position(Call& c) {
  MV_TRY(auto e, engine_of(c));
  json::Writer w;
  w.begin_object();
  w.key("position").f64(e->position_sec.load());
  w.key("playing").boolean(e->playing.load());
  // The peaks held since the last reading: a short burst between two polls is not lost.
  w.key("peakL").f32(e->peak_left.exchange(0.0f));
  w.key("peakR").f32(e->peak_right.exchange(0.0f));
  w.key("lufsI").opt_f64(finite(e->lufs_integrated.load()));
  w.key("lufsS").opt_f64(finite(e->lufs_short_term.load()));
  w.end_object();
  return w.take();
}

Result<std::string> output_available(Call& c) {
  MV_TRY(auto e, engine_of(c));
  return std::string(e->output_available.load() ? "true" : "false");
}

Result<std::string> track_meters(Call& c) {
  MV_TRY(uint64_t n, c.args.integer("n"));
  MV_TRY(auto e, engine_of(c));
  std::array<float, kPreviewTracks> peaks{};
  const size_t count = std::min<uint64_t>(n, kPreviewTracks);
  for (size_t i = 0; i < count; ++i) peaks[i] = e->track_meter_peaks[i].exchange(0.0f);
  std::string out;
  json::json_f32_array(out, std::span<const float>(peaks.data(), count));
  return out;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"transport_play", Mode::Main, transport_play});
  table.add({"transport_pause", Mode::Main, transport_pause});
  table.add({"transport_stop", Mode::Main, transport_stop});
  table.add({"seek", Mode::Main, seek});
  table.add({"scrub", Mode::Main, scrub});
  table.add({"scrub_end", Mode::Main, scrub_end});
  table.add({"set_play_rate", Mode::Main, set_play_rate});
  table.add({"set_master_gain", Mode::Main, set_master_gain});
  table.add({"preview_track_mix", Mode::Main, preview_track_mix});
  table.add({"clear_track_mix_preview", Mode::Main, clear_track_mix_preview});
  table.add({"playback_position", Mode::Main, playback_position});
  table.add({"output_available", Mode::Main, output_available});
  table.add({"track_meters", Mode::Main, track_meters});
}

}  // namespace morvane::playback
