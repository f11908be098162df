// One WAV file per track: each track that holds a clip rendered alone through its own chain and
// the buses, at one common gain. Several stems render at once (each on one thread), and each is
// put in place as soon as it is complete.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/jobs.hpp"
#include "engine/mixer.hpp"
#include "engine/render_pool.hpp"
#include "export/export.hpp"
#include "export/writers.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace fs = std::filesystem;

namespace morvane::exporter {

namespace {

constexpr size_t kChunk = 8192;

// Renders the graph from 0 for `total` frames at `gain`, chunk by chunk, into `take`; `stop`
// runs before every chunk with the frames done so far and ends the render when it answers true.
template <class Stop, class Take>
Status render_from_start(const engine::EngineGraph& g, uint32_t rate, int64_t total, float gain,
                         size_t threads, Stop&& stop, Take&& take) {
  engine::MixerState st(2, static_cast<float>(rate));
  engine::resync_mixer(st, g);
  engine::use_render_threads(st, threads);
  std::vector<float> chunk(2 * kChunk);
  for (int64_t done = 0; done < total;) {
    if (stop(done)) return err(kCancelled);
    const size_t n = static_cast<size_t>(std::min<int64_t>(total - done, kChunk));
    std::span<float> out(chunk.data(), 2 * n);
    engine::render_offline(st, g, out, static_cast<double>(done) / rate, gain);
    done += static_cast<int64_t>(n);
    MV_TRY_STATUS(take(out, done));
  }
  return {};
}

// The common gain of all stems from the loudness and true peak of the whole mix.
Result<float> stems_gain(const StemsRequest& req, const engine::EngineGraph& g, int64_t total,
                         size_t threads, const JobHooks& hooks) {
  using tp_limiter::Ebur128Meter;
  MV_TRY(Ebur128Meter meter,
         Ebur128Meter::create(2, req.sample_rate,
                              Ebur128Meter::kIntegrated | Ebur128Meter::kTruePeak));
  const double denom = static_cast<double>(std::max<int64_t>(total, 1));
  MV_TRY_STATUS(render_from_start(
      g, req.sample_rate, total, 1.0f, threads,
      [&](int64_t done) {
        if (hooks.cancelled()) return true;
        hooks.progress(static_cast<float>(30.0 * static_cast<double>(done) / denom),
                       "analyze-loudness");
        return false;
      },
      [&](std::span<const float> out, int64_t) { return meter.add(out.data(), out.size() / 2); }));
  MV_TRY(double lufs, meter.integrated());
  MV_TRY(double peak, meter.max_true_peak());
  peak = std::max(peak, 0.0);
  double gain = 1.0;
  if (std::isfinite(lufs)) {
    const double want = std::pow(10.0, (static_cast<double>(*req.target_lufs) - lufs) / 20.0);
    if (std::isfinite(want)) gain = std::clamp(want, 0.05, 16.0);
  }
  if (peak * gain > tp_limiter::kMinusOneDbfs && peak > 0.0)
    gain = std::clamp(tp_limiter::kMinusOneDbfs / peak, 0.05, 16.0);
  return static_cast<float>(gain);
}

// Progress over all stems, sent in rising order whichever thread reports.
class StemsProgress {
 public:
  StemsProgress(const JobHooks& hooks, size_t stems, float base)
      : hooks_(hooks), done_(stems, 0.0), base_(base) {}
  void set(size_t stem, double fraction) {
    std::lock_guard lk(m_);
    done_[stem] = std::min(fraction, 1.0);
    double sum = 0.0;
    for (double d : done_) sum += d;
    const float p = static_cast<float>(base_ + (100.0 - base_) * sum / done_.size());
    if (p > last_) {
      last_ = p;
      hooks_.progress(p, "render-stems");
    }
  }

 private:
  const JobHooks& hooks_;
  std::mutex m_;
  std::vector<double> done_;
  double base_;
  float last_ = -1.0f;
};

}  // namespace

std::string stem_file(std::string_view base, size_t track_index, std::string_view name) {
  // A base with nothing a file name can keep is "stem" (stem_file_name would make it "spar"):
  // with a letter before it, such a base cleans to that letter alone.
  std::string clean_base = engine::stem_file_name(base);
  if (engine::stem_file_name("a" + std::string(base)) == "a") clean_base = "stem";
  char number[32];
  std::snprintf(number, sizeof number, "%02zu", track_index + 1);
  return clean_base + "_" + number + "_" + engine::stem_file_name(name) + ".wav";
}

Result<std::vector<std::string>> export_stems_job(const StemsRequest& req,
                                                  const engine::EngineGraph& given,
                                                  const JobHooks& caller, size_t threads) {
  MV_TRY(RenderAtRate at_rate, prepare_render_at_rate(given, req.sample_rate, caller, threads));
  const JobHooks& hooks = at_rate.hooks;
  hooks.progress(0.0f, "render-stems");
  const engine::EngineGraph& graph = at_rate.graph ? *at_rate.graph : given;
  const double end = std::max(graph.end_sec, 0.0);
  const int64_t total = static_cast<int64_t>(std::ceil(end * req.sample_rate));
  float gain = 1.0f;
  float base = 0.0f;
  if (req.target_lufs) {
    if (end == 0.0) return err("nothing to measure");
    MV_TRY(gain, stems_gain(req, graph, total, threads, hooks));
    base = 30.0f;
  }

  std::vector<size_t> tracks;
  for (size_t t = 0; t < graph.tracks.size(); ++t)
    if (!graph.tracks[t].clips.empty()) tracks.push_back(t);
  if (tracks.empty() || graph.end_sec <= 0.0) return err("err.nothingToExport");

  const size_t n = tracks.size();
  StemsProgress progress(hooks, n, base);
  std::vector<std::string> paths(n);
  std::vector<Status> outcome(n);
  std::atomic<bool> stop{false};  // a stem failed: the others end at their next chunk
  const double denom = static_cast<double>(std::max<int64_t>(total, 1));

  auto one_stem = [&](size_t k, size_t) {
    Status& result = outcome[k];
    const size_t t = tracks[k];
    if (stop || hooks.cancelled()) {
      result = err(kCancelled);
      return;
    }
    engine::EngineGraph solo;
    solo.tracks.push_back(engine::clone_graph_track(graph.tracks[t]));
    solo.buses = graph.buses;
    solo.end_sec = graph.end_sec;
    const std::string name = t < req.names.size() ? req.names[t] : std::string();
    const fs::path path = fs::path(req.dir) / stem_file(req.base, t, name);
    auto sink = open_wav_sink(path, req.sample_rate, req.bit_depth);
    if (!sink.ok()) {
      result = std::move(sink).take_error();
      stop = true;
      return;
    }
    result = render_from_start(
        solo, req.sample_rate, total, gain, 1,
        [&](int64_t) { return stop.load() || hooks.cancelled(); },
        [&](std::span<const float> out, int64_t done) -> Status {
          MV_TRY_STATUS((*sink)->write(out.data(), out.size() / 2));
          progress.set(k, static_cast<double>(done) / denom);
          return {};
        });
    if (result.ok()) result = (*sink)->finish();
    if (result.ok())
      paths[k] = path.string();
    else
      stop = true;
  };
  const size_t width = threads == 0 ? engine::render_threads_available() : threads;
  engine::render_pool().run(n, width, one_stem);

  // The first real failure in track order; a stem that stopped for another's failure says
  // only "cancelled".
  const Status* first_cancel = nullptr;
  for (const Status& s : outcome) {
    if (s.ok()) continue;
    if (s.error() != kCancelled) return err(s.error());
    if (!first_cancel) first_cancel = &s;
  }
  if (first_cancel) return err(kCancelled);
  hooks.progress(100.0f, "done");
  return paths;
}

}  // namespace morvane::exporter
