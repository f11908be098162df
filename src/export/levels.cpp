/*
 * Works out one gain per track that brings its integrated loudness to a target, and renders the
 * mix or one track to a WAV file that is handed to a companion application. Both jobs load the
 * session graph, render offline through a fresh mixer state in stereo chunks, and differ in
 * whether the chunks feed a loudness meter or a file sink. The companion object is shared state
 * behind a mutex; until set_sibling_app has supplied one, the lookup finds nothing and a send
 * stops before rendering.
 */
#include "export/levels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "app/json_write.hpp"
#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"
#include "export/export.hpp"
#include "export/writers.hpp"
#include "media/result_writers.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::exporter {
namespace {

constexpr uint32_t kRate = 48000;
// Counted in frames, so stereo buffers hold twice this many floats.
constexpr size_t kChunk = 8192;

// A graph of one track: a copy of it, the buses of the mix, no master, the mix's end.
engine::EngineGraph solo_graph(const engine::EngineGraph& g, size_t track) {
  engine::EngineGraph solo;
  // The index is not checked here, so callers must pass one below tracks.size().
  solo.tracks.push_back(engine::clone_graph_track(g.tracks[track]));
  solo.buses = g.buses;
  solo.end_sec = g.end_sec;
  return solo;
}

// The integrated loudness of the solo track over [s, w] seconds; nothing when it cannot be
// measured.
std::optional<double> solo_loudness(const engine::EngineGraph& solo, double s, double w) {
  auto meter = tp_limiter::Ebur128Meter::create(2, kRate, tp_limiter::Ebur128Meter::kIntegrated);
  if (!meter.ok()) return std::nullopt;
  engine::MixerState st(2, static_cast<float>(kRate));
  engine::resync_mixer(st, solo);
  // The window widens to whole frames: 1.00001 s is frame 48000.48, which becomes 48000 as a start
  // and 48001 as an end.
  const auto first = static_cast<int64_t>(std::floor(s * kRate));
  const auto end = static_cast<int64_t>(std::ceil(w * kRate));
  std::vector<float> chunk(2 * kChunk);
  for (int64_t at = first; at < end;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(end - at, kChunk));
    std::span<float> out(chunk.data(), 2 * n);
    // The same mixer state runs through consecutive chunks, so they must be rendered in order. The
    // time comes from the integer frame count, which keeps rounding errors from adding up. The
    // gain is fixed at 1, leaving the master fader out of the measurement.
    engine::render_offline(st, solo, out, static_cast<double>(at) / kRate, 1.0f);
    if (!meter->add(out.data(), n).ok()) return std::nullopt;
    at += static_cast<int64_t>(n);
  }
  auto lufs = meter->integrated();
  if (!lufs.ok()) return std::nullopt;
  return *lufs;
}

// Guards each access to sibling(); hold it only long enough to copy or replace the pointer.
std::mutex& sibling_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<SiblingApp>& sibling() {
  static std::shared_ptr<SiblingApp> app;
  return app;
}
std::optional<std::string> sibling_app_url() {
  std::shared_ptr<SiblingApp> app;
  {
    // find() runs on a copy after the lock is released, so a slow lookup does not block others,
    // and the copy keeps the object alive if it is replaced meanwhile.
    std::lock_guard lk(sibling_mutex());
    app = sibling();
  }
  return app ? app->find() : std::nullopt;
}

Result<std::string> match_track_levels_cmd(Call& c) {
  MV_TRY(std::optional<double> target, c.args.record<std::optional<double>>("req", [](const json::Value& v)
                                                                              -> Result<std::optional<double>> {
    MV_TRY(json::Fields f, json::Fields::of(v, "MatchLevelsReq"));
    return f.opt_f64("targetLufs");
  }));
  MV_TRY(Channel channel, channel_from_arg(c.args, c.ctx.shell));
  MV_TRY(auto engine, c.state<engine::EngineShared>("engine"));
  engine::GraphPtr graph = load_engine_session(*engine);
  if (!graph) return err("err.nothingToMatch");
  // The gains are only returned, in track order; nothing here applies them to the session.
  std::vector<float> gains =
      match_levels_job(*graph, target.value_or(-18.0), [&](float p, std::string_view stage) {
        emit_progress(channel, p, stage);
      });
  std::string out;
  json::json_f32_array(out, gains);
  return out;
}

struct SendToVoiceRequest {
  // Empty means the whole mix, with its master.
  std::optional<uint64_t> track_index;
  std::string label;
};

Result<std::string> send_to_velquist_cmd(Call& c) {
  MV_TRY(SendToVoiceRequest req, c.args.record<SendToVoiceRequest>("req", [](const json::Value& v)
                                                                      -> Result<SendToVoiceRequest> {
    MV_TRY(json::Fields f, json::Fields::of(v, "SendToVoiceRequest"));
    SendToVoiceRequest r;
    MV_TRY(r.track_index, f.opt_uint("trackIndex"));
    MV_TRY(r.label, f.text("label"));
    return r;
  }));
  std::optional<std::string> app_path = sibling_app_url();
  if (!app_path) return err("err.velquistNotInstalled");
  MV_TRY(auto engine, c.state<engine::EngineShared>("engine"));
  engine::GraphPtr graph = load_engine_session(*engine);
  // Written as a negated comparison so that a NaN end is refused too.
  if (!graph || !(graph->end_sec > 0.0)) return err("err.noAudio");

  engine::EngineGraph render;
  float gain = 1.0f;
  if (req.track_index) {
    if (*req.track_index >= graph->tracks.size()) return err("err.trackNotFound");
    render = solo_graph(*graph, *req.track_index);
  } else {
    for (const engine::GraphTrack& t : graph->tracks) render.tracks.push_back(engine::clone_graph_track(t));
    render.buses = graph->buses;
    render.master = graph->master;
    render.end_sec = graph->end_sec;
    // Read once, so moving the fader during the render does not change the file. A single track
    // keeps gain 1.
    gain = engine->master_gain.load();
  }
  // Drops this job's hold on the session before the long render, which uses its own copies.
  graph.reset();

  const std::string label = clean_voice_label(req.label);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0);
  Result<std::filesystem::path> data = app_data_dir();
  if (!data.ok()) return err("no_app_dir");
  const std::filesystem::path folder = *data / "voice-out";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(ec.message());
  const std::filesystem::path path = folder / (label + "-" + std::to_string(secs) + ".wav");
  const double length = std::isnan(render.end_sec) ? 0.0 : render.end_sec;
  if (!(length > 0.0)) return err("err.nothingToExport");

  MV_TRY(std::unique_ptr<AudioSink> sink, open_wav_sink(path, kRate, 24));
  engine::MixerState st(2, static_cast<float>(kRate));
  engine::resync_mixer(st, render);
  const auto total = static_cast<int64_t>(std::ceil(length * kRate));
  std::vector<float> chunk(2 * kChunk);
  for (int64_t done = 0; done < total;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(total - done, kChunk));
    std::span<float> out(chunk.data(), 2 * n);
    engine::render_offline(st, render, out, static_cast<double>(done) / kRate, gain);
    MV_TRY_STATUS(sink->write(out.data(), n));
    done += static_cast<int64_t>(n);
  }
  // The file must be finished before its path is handed on; a failure here ends the command
  // without opening the application.
  MV_TRY_STATUS(sink->finish());

  std::shared_ptr<SiblingApp> app;
  {
    std::lock_guard lk(sibling_mutex());
    app = sibling();
  }
  const std::string file = path.string();
  if (!c.ctx.shell) return err("main thread unavailable");
  // The task may run after this command has returned, so it captures everything by value.
  c.ctx.shell->post_to_main_thread([app, file, where = *app_path] {
    if (app) app->open(file, where);
  });
  return json::quote(media::path_text(path));
}

}  // namespace

std::vector<float> match_levels_job(const engine::EngineGraph& graph, double target_lufs,
                                    const std::function<void(float, std::string_view)>& progress) {
  const size_t n = graph.tracks.size();
  std::vector<float> gains(n, 1.0f);
  if (!(graph.end_sec > 0.0)) return gains;
  // Measured at the rate the sources play at after the same band-limited conversion; reading an
  // off-rate source by interpolation would add images and lose the top of its band.
  JobHooks hooks{[&progress](float p, std::string_view stage) { progress(p, stage); },
                 [] { return false; }};
  Result<RenderAtRate> at_rate = prepare_render_at_rate(graph, kRate, hooks, 0);
  if (!at_rate.ok()) {
    std::fprintf(stderr, "[morvane] level matching measures without converting: %s\n",
                 at_rate.error().c_str());
    // With a null graph the code below falls back to the caller's graph and the plain hooks.
    at_rate = RenderAtRate{nullptr, hooks};
  }
  // The converted graph belongs to at_rate, which must outlive this reference.
  const engine::EngineGraph& g = at_rate->graph ? *at_rate->graph : graph;
  for (size_t k = 0; k < n; ++k) {
    const engine::GraphTrack& t = g.tracks[k];
    if (!t.clips.empty()) {
      double s = INFINITY, e = -INFINITY;
      for (const engine::GraphClip& clip : t.clips) {
        s = std::min(s, clip.start);
        e = std::max(e, clip.start + clip.dur);
      }
      s = std::max(s, 0.0);
      // Measures at most 180 s from the first clip. Clips spanning 10 to 300 s in a 250 s session
      // give min(190, 300, 250), so the window is 10 to 190 s.
      const double w = std::max(std::min({s + 180.0, e, g.end_sec}), s);
      if (e > s && w > s) {
        std::optional<double> lufs = solo_loudness(solo_graph(g, k), s, w);
        // Silence or a failed measurement leaves the gain at 1. For a target of -18, a track at
        // -24 gets 10^(6/20), about 2.0; one at -50 would need about 39.8 and is held to 8.
        if (lufs && std::isfinite(*lufs) && *lufs > -70.0)
          gains[k] = static_cast<float>(std::clamp(std::pow(10.0, (target_lufs - *lufs) / 20.0), 0.125, 8.0));
      }
    }
    // Reported for tracks without clips too, so progress still reaches 100.
    at_rate->hooks.progress(
        static_cast<float>(100.0 * static_cast<double>(k + 1) / static_cast<double>(n)),
        "match-levels");
  }
  return gains;
}

void set_sibling_app(std::shared_ptr<SiblingApp> app) {
  // The old object may be destroyed while the lock is held, so its destructor must not call back
  // into these functions.
  std::lock_guard lk(sibling_mutex());
  sibling() = std::move(app);
}

std::string clean_voice_label(std::string_view label) {
  // Filtering comes before trimming, so spaces exposed by removed characters go as well. If "  ab
  // " is kept, a is 2 and b is 3, giving "ab"; nothing but spaces gives "voice".
  const std::string kept = engine::keep_name_chars(label, " -_");
  const size_t a = kept.find_first_not_of(' ');
  if (a == std::string::npos) return "voice";
  const size_t b = kept.find_last_not_of(' ');
  return kept.substr(a, b - a + 1);
}

void register_level_commands(CommandTable& table) {
  table.add({"match_track_levels", Mode::Job, match_track_levels_cmd, "match task: "});
  // This calls find() under Mode::Main while a send calls it under Mode::Job, so implementations
  // must work from both.
  table.add({"velquist_installed", Mode::Main, [](Call&) -> Result<std::string> {
               return std::string(sibling_app_url() ? "true" : "false");
             }});
  table.add({"send_to_velquist", Mode::Job, send_to_velquist_cmd, ""});
}

}  // namespace morvane::exporter
