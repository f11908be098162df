// The export job: range, loudness analysis, gain rule, the render with its writer, the mastered
// path, chapters and report.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "app/jobs.hpp"
#include "engine/mixer.hpp"
#include "export/export.hpp"
#include "export/writers.hpp"
#include "media/pcm_scratch.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::exporter {

namespace {

constexpr size_t kChunk = 8192;
constexpr double kGuard = tp_limiter::kMinusOneDbfs;
constexpr int64_t kFlacMaxFrames = 130000000;
// Room a job needs beside the range it holds: the limiter's blocks, meters and writers.
constexpr uint64_t kWorkingBytes = uint64_t{96} << 20;

std::mutex& chain_mutex() {
  static std::mutex m;
  return m;
}
MasterChain& installed_chain() {
  static MasterChain chain;
  return chain;
}
MasterChain master_chain() {
  std::lock_guard lk(chain_mutex());
  return installed_chain();
}

// The range of the export in seconds and frames.
struct Range {
  double start = 0.0;
  double end = 0.0;
  int64_t start_frame = 0;
  int64_t end_frame = 0;
  int64_t total = 1;  // at least 1, for the progress fractions
};

Range export_range(const ExportRequest& req, double timeline_end) {
  Range r;
  const bool valid = req.range_start && req.range_end && *req.range_end > *req.range_start;
  r.start = valid ? std::max(*req.range_start, 0.0) : 0.0;
  r.end = valid ? std::min(*req.range_end, timeline_end) : timeline_end;
  const double sr = static_cast<double>(req.sample_rate);
  r.start_frame = static_cast<int64_t>(std::trunc(r.start * sr));
  r.end_frame = static_cast<int64_t>(std::ceil(r.end * sr));
  r.total = std::max<int64_t>(r.end_frame - r.start_frame, 1);
  return r;
}

// A fresh mixer state for one render pass over the graph.
std::unique_ptr<engine::MixerState> new_render_state(const engine::EngineGraph& g, uint32_t rate,
                                                     size_t threads) {
  auto st = std::make_unique<engine::MixerState>(2, static_cast<float>(rate));
  engine::resync_mixer(*st, g);
  engine::use_render_threads(*st, threads);
  return st;
}

// Renders the range chunk by chunk at `gain`, handing each chunk to `take` with the frames done
// so far. Before every chunk the cancellation test runs, then `before` (frames done before it).
// With `mix` (the range rendered before at unity gain) the chunks are read from it and scaled
// as the mixer's final stage scales them, which gives the same samples without rendering the
// tracks again.
template <class Take, class Before>
Status render_range(const engine::EngineGraph& g, const Range& range, uint32_t rate, float gain,
                    size_t threads, const JobHooks& hooks, Take&& take, Before&& before,
                    const media::Source* mix = nullptr) {
  std::unique_ptr<engine::MixerState> st;
  if (!mix) st = new_render_state(g, rate, threads);
  std::vector<float> chunk(2 * kChunk);
  const double sr = static_cast<double>(rate);
  for (int64_t pos = range.start_frame; pos < range.end_frame;) {
    if (hooks.cancelled()) return err(kCancelled);
    before(pos - range.start_frame);
    const size_t n = static_cast<size_t>(std::min<int64_t>(range.end_frame - pos, kChunk));
    std::span<float> out(chunk.data(), 2 * n);
    if (mix) {
      const float* in = mix->samples().data() + 2 * static_cast<size_t>(pos - range.start_frame);
      for (size_t i = 0; i < out.size(); ++i) {
        const float y = in[i] * gain;
        out[i] = std::isfinite(y) ? y : 0.0f;
      }
    } else {
      engine::render_offline(*st, g, out, static_cast<double>(pos) / sr, gain);
    }
    pos += static_cast<int64_t>(n);
    MV_TRY_STATUS(take(out, pos - range.start_frame));
  }
  return {};
}

struct Analysis {
  double lufs = -70.0;  // integrated, before any gain
  double true_peak = 0.0;  // 0 when not measured
  double sample_peak = 0.0;  // the largest sample magnitude, always measured
  // The measured mix at unity gain, kept in a PCM scratch file (deleted with the last
  // reference) for the write to read back; null when it could not be kept.
  media::SourcePtr mix;
};

// Measures the range at unity gain (its true peak only with `true_peak`: the meter's costliest
// part) and keeps what it rendered in a PCM scratch file when the folder has room for it; a
// scratch file that cannot be made or written is let go and the write renders the tracks again.
Result<Analysis> analyse(const engine::EngineGraph& g, Range range, uint32_t rate, size_t threads,
                         bool true_peak, const JobHooks& hooks) {
  range.end = std::max(range.end, range.start);
  if (range.end - range.start <= 0.0) return err("nothing to measure");
  MV_TRY(tp_limiter::Ebur128Meter meter,
         tp_limiter::Ebur128Meter::create(
             2, rate,
             tp_limiter::Ebur128Meter::kIntegrated |
                 (true_peak ? tp_limiter::Ebur128Meter::kTruePeak : 0)));
  const int64_t frames = range.end_frame - range.start_frame;
  float sample_peak = 0.0f;
  std::unique_ptr<media::PcmScratchWriter> keep = media::PcmScratchWriter::create();
  if (keep && static_cast<uint64_t>(frames) * 2 * sizeof(float) > media::pcm_space_budget())
    keep.reset();
  MV_TRY_STATUS(render_range(
      g, range, rate, 1.0f, threads, hooks,
      [&](std::span<const float> out, int64_t) {
        if (keep && !keep->push(out)) keep.reset();
        for (float x : out) sample_peak = std::max(sample_peak, std::fabs(x));
        return meter.add(out.data(), out.size() / 2);
      },
      [&](int64_t done) {
        hooks.progress(static_cast<float>(30.0 * static_cast<double>(done) / range.total),
                       "analyze-loudness");
      }));
  Analysis a;
  MV_TRY(a.lufs, meter.integrated());
  a.sample_peak = std::isfinite(sample_peak) ? sample_peak : 0.0;
  if (true_peak) {
    MV_TRY(double tp, meter.max_true_peak());
    a.true_peak = std::max(tp, 0.0);
  }
  if (keep) {
    auto mix = keep->finish(2, rate);
    if (mix && (*mix)->samples().size() == 2 * static_cast<size_t>(frames)) a.mix = *mix;
  }
  return a;
}

// The gain that replaces the master gain in the final render.
double export_gain(const ExportRequest& req, const Analysis& a, float master_gain) {
  if (!req.target_lufs) return master_gain;
  double g = 1.0;
  if (std::isfinite(a.lufs)) {
    g = std::pow(10.0, (static_cast<double>(*req.target_lufs) - a.lufs) / 20.0);
    g = std::isfinite(g) ? std::clamp(g, 0.05, 16.0) : 1.0;
  }
  if (!req.limiter && g * a.true_peak > kGuard && a.true_peak > 0.0)
    g = std::clamp(kGuard / a.true_peak, 0.05, 16.0);
  return g;
}

double gain_db(double g) {
  return g > 0.0 && std::isfinite(g) ? 20.0 * std::log10(g) : 0.0;
}

Result<std::unique_ptr<AudioSink>> open_sink(const std::string& format, const ExportRequest& req,
                                             bool read_back) {
  if (format == "WAV") return open_wav_sink(req.path, req.sample_rate, req.bit_depth.value_or(24));
  if (format == "FLAC")
    return open_flac_sink(req.path, req.sample_rate,
                          req.bit_depth && *req.bit_depth != 24 ? 16 : 24);
  return open_aac_sink(req.path, req.sample_rate, req.bitrate.value_or(192), read_back);
}

// The levels of the written file: loudness (LUFS) and true peak (linear), as the meter reads
// the audio handed to the writer, or, for M4A, the decoded file.
struct Levels {
  double lufs = -70.0;
  double true_peak = 0.0;
  std::vector<PeakSpan> over_ceiling;  // M4A: where the decoded true peak passes -1 dBTP
  bool limited = false;  // the export limiter met a sample above its ceiling
};

Levels levels_of(const PlayedLevels& p) {
  return {p.lufs, p.true_peak, p.over_ceiling, false};
}

// An M4A whose decoded true peak passes the ceiling is written again with the encoder's input
// lowered where it did, by the excess and this margin (and the second one more for every earlier
// cut there), at most this many times in all.
constexpr double kAacMarginDb = 0.15;
constexpr double kAacRepeatMarginDb = 0.35;
constexpr int kAacAttempts = 6;
// How far under its target a limited M4A may land before its gain is raised.
constexpr double kAacShortLu = 0.2;

double db_gain(double db) {
  return std::pow(10.0, db / 20.0);
}

// The AAC encoder's noise lifts the decoded peaks of audio held at a ceiling by 0.5 to 2 dB, most
// of the time by less than one, and only in a few of its frames by more. Where a decoded frame
// passes the ceiling, the samples handed to the encoder are lowered by the excess and
// kAacMarginDb: over that frame and half an AAC frame on either side (the encoder's transform
// reaches that far), with 5 ms raised-cosine ramps outside that. The encoder draws its noise
// anew from the first sample that changes on, so the next encode is measured again; the cuts of
// later encodes multiply with the earlier ones, and a place cut before is cut deeper, since the
// excess of one encode says little of the next one's there. A loudness meter hardly sees them.
class EncoderCuts {
 public:
  // Adds the cuts for the spans of one decoded file (in order) that passed the ceiling; answers
  // whether there were any.
  bool add(const std::vector<PeakSpan>& over, uint32_t rate) {
    constexpr uint64_t kReach = 512;
    const uint64_t ramp = std::max<uint64_t>(rate / 200, 1);
    std::vector<Cut> cuts;
    for (const PeakSpan& o : over) {
      if (!(o.true_peak > kGuard)) continue;
      Cut c{o.first > kReach ? o.first - kReach : 0, o.first + o.frames + kReach, ramp, 1.0f};
      double margin = kAacMarginDb;
      for (const std::vector<Cut>& earlier : batches_)
        margin += kAacRepeatMarginDb * static_cast<double>(meeting(earlier, c.begin, c.end));
      c.gain = static_cast<float>(kGuard / o.true_peak * db_gain(-margin));
      // Cuts of one file whose ramps would meet become one: a file's cuts stay apart, in order.
      if (!cuts.empty() && c.begin <= cuts.back().end + 2 * ramp) {
        cuts.back().end = std::max(cuts.back().end, c.end);
        cuts.back().gain = std::min(cuts.back().gain, c.gain);
      } else {
        cuts.push_back(c);
      }
    }
    if (cuts.empty()) return false;
    batches_.push_back(std::move(cuts));
    return true;
  }
  // Scales interleaved stereo frames that start at frame `first` of the range by every cut, or
  // by the last file's alone.
  void apply(std::span<float> stereo, uint64_t first, bool last_only = false) const {
    const uint64_t end = first + stereo.size() / 2;
    for (size_t b = last_only && !batches_.empty() ? batches_.size() - 1 : 0; b < batches_.size();
         ++b) {
      const std::vector<Cut>& cuts = batches_[b];
      for (size_t k = first_meeting(cuts, first); k < cuts.size(); ++k) {
        const Cut& c = cuts[k];
        if (c.begin >= end + c.ramp) break;
        const uint64_t lo = std::max(first, c.begin > c.ramp ? c.begin - c.ramp : 0);
        const uint64_t hi = std::min(end, c.end + c.ramp);
        for (uint64_t i = lo; i < hi; ++i) {
          float g = c.gain;
          if (i < c.begin || i >= c.end) {
            const double into = i < c.begin ? static_cast<double>(c.begin - i)
                                             : static_cast<double>(i - c.end + 1);
            const double w =
                0.5 + 0.5 * std::cos(std::numbers::pi * into / static_cast<double>(c.ramp));
            g = static_cast<float>(1.0 - (1.0 - c.gain) * w);
          }
          stereo[2 * (i - first)] *= g;
          stereo[2 * (i - first) + 1] *= g;
        }
      }
    }
  }

 private:
  struct Cut {
    uint64_t begin = 0, end = 0;  // frames of the full cut
    uint64_t ramp = 1;
    float gain = 1.0f;
  };
  // The first cut of a file whose ramp reaches frame `at` or later.
  static size_t first_meeting(const std::vector<Cut>& cuts, uint64_t at) {
    return static_cast<size_t>(
        std::partition_point(cuts.begin(), cuts.end(),
                             [at](const Cut& c) { return c.end + c.ramp <= at; }) -
        cuts.begin());
  }
  // How many cuts of a file meet frames [begin, end) with their ramps.
  static size_t meeting(const std::vector<Cut>& cuts, uint64_t begin, uint64_t end) {
    size_t n = 0;
    for (size_t k = first_meeting(cuts, begin); k < cuts.size() && cuts[k].begin < end + cuts[k].ramp; ++k)
      ++n;
    return n;
  }
  std::vector<std::vector<Cut>> batches_;  // one per file written, each in order
};

// How the unmastered render leaves the AAC encoder its headroom: the export limiter's ceiling
// (linear), a gain on the limited chunks, and the cuts where an earlier encode passed -1 dBTP.
struct EncoderRoom {
  float limiter_ceiling = static_cast<float>(kGuard);
  float gain = 1.0f;
  EncoderCuts cuts;
};

// The unmastered render: gain, optional export limiter, the writer chunk by chunk. With
// `measure` the chunks are measured as they are written (M4A: the decoded file instead).
// `room` sets the limiter's ceiling and scales the limited chunks on their way to the writer.
// With `mix` the range is read from the unity-gain mix kept by the analysis.
Result<std::optional<Levels>> render_and_write(const ExportRequest& req, const std::string& format,
                                               const engine::EngineGraph& g, const Range& range,
                                               double gain, float base, size_t threads,
                                               const JobHooks& hooks, bool measure,
                                               const EncoderRoom& room, const media::Source* mix) {
  const bool flac = format == "FLAC";
  const bool aac = format == "M4A" || format == "AAC";
  if (flac && range.end_frame - range.start_frame > kFlacMaxFrames) return err("err.flacTooLong");
  // FLAC holds one 32-bit integer per sample of the range until the end.
  if (flac)
    MV_TRY_STATUS(media::check_memory(
        2 * sizeof(int32_t) * static_cast<uint64_t>(range.end_frame - range.start_frame) +
        kWorkingBytes));
  MV_TRY(std::unique_ptr<AudioSink> sink, open_sink(format, req, measure));
  std::optional<tp_limiter::Ebur128Meter> meter;
  if (measure && !aac) {
    MV_TRY(tp_limiter::Ebur128Meter m,
           tp_limiter::Ebur128Meter::create(
               2, req.sample_rate,
               tp_limiter::Ebur128Meter::kIntegrated | tp_limiter::Ebur128Meter::kTruePeak));
    meter.emplace(std::move(m));
  }
  std::optional<tp_limiter::ExportLimiter> limiter;
  bool limited = false;
  if (req.limiter) {
    limiter = tp_limiter::new_export_limiter(req.sample_rate);
    limiter->ceiling = room.limiter_ceiling;
  }
  // FLAC reserves the last part of the scale for the end of its stream.
  const double share = (100.0 - base) * (flac ? 0.7 : 1.0);
  MV_TRY_STATUS(render_range(
      g, range, req.sample_rate, static_cast<float>(gain), threads, hooks,
      [&](std::span<float> out, int64_t done) -> Status {
        if (limiter) {
          if (!limited)
            for (float x : out) limited = limited || std::fabs(x) > limiter->ceiling;
          tp_limiter::export_limiter_process(*limiter, out.data(), out.size());
        }
        if (room.gain != 1.0f)
          for (float& x : out) x *= room.gain;
        room.cuts.apply(out, static_cast<uint64_t>(done) - out.size() / 2);
        MV_TRY_STATUS(sink->write(out.data(), out.size() / 2));
        if (meter) MV_TRY_STATUS(meter->add(out.data(), out.size() / 2));
        hooks.progress(static_cast<float>(base + share * static_cast<double>(done) / range.total),
                       "render");
        return {};
      },
      [](int64_t) {}, mix));
  if (flac && hooks.cancelled()) return err(kCancelled);
  MV_TRY_STATUS(sink->finish());
  if (flac) hooks.progress(100.0f, "render");
  std::optional<Levels> levels;
  if (meter) {
    Levels l;
    MV_TRY(l.lufs, meter->integrated());
    MV_TRY(l.true_peak, meter->max_true_peak());
    levels = l;
  } else if (auto played = sink->played_levels()) {
    levels = levels_of(*played);
  }
  if (levels) levels->limited = limited;
  return levels;
}

// Room left free before the AAC encoder from the start, under the master's ceiling or the
// export limiter's: the encoder's usual lift of limited peaks, so that few of its frames need
// a cut.
constexpr double kAacHeadroomDb = 1.0;

// Room left by a master beside kAacHeadroomDb, see master_and_write.
constexpr double kAacMasterHeadroomDb = 0.25;

// The AAC encoder's own low-pass, which FFmpeg sets from the bit rate per channel (15 kHz at
// 96 kbit/s stereo, 18 kHz at 192): a master for the encoder keeps every band below it, as the
// WAV master does, and aims its loudness at that band.
float aac_cutoff_hz(uint32_t rate, uint32_t kbps) {
  const double per_channel = std::clamp<uint32_t>(kbps, 64, 320) * 1000.0 / 2.0;
  const double cutoff =
      std::min({std::max(per_channel / 5.0, per_channel * 15.0 / 32.0 - 5500.0),
                3000.0 + per_channel / 4.0, 12000.0 + per_channel / 16.0, 22000.0, rate / 2.0});
  return static_cast<float>(cutoff);
}

// The encoder's input gain that brings a decoded true peak `tp` (linear) under the ceiling.
float corrected_encoder_gain(float encoder_gain, double tp) {
  return static_cast<float>(encoder_gain * kGuard / tp * db_gain(-kAacMarginDb));
}

// After an encode whose decoded true peak `levels` passed the ceiling: cuts where it did, or,
// when no decoded frame was found over it, the whole input lowered.
void make_room(const Levels& levels, uint32_t rate, EncoderCuts& cuts, float& gain) {
  if (!cuts.add(levels.over_ceiling, rate)) gain = corrected_encoder_gain(gain, levels.true_peak);
}

struct Mastered {
  float lufs_before = 0.0f;
  Levels after;  // of the file written
};

// The mastered path: the range into memory, the mastering chain, the file. An M4A is mastered
// under a ceiling that leaves the encoder its headroom, read back, and written again with cuts
// where its decoded true peak passed -1 dBTP.
Result<Mastered> master_and_write(const ExportRequest& req, const std::string& format,
                                  const engine::EngineGraph& g, const Range& range,
                                  float master_gain, size_t threads, const JobHooks& hooks) {
  MasterChain chain = master_chain();
  if (!chain) return err("mastering chain not available");
  const bool aac = format == "M4A" || format == "AAC";
  // The range as floats, the chain's unlimited copy when no scratch file can take it, and the
  // chain's working room; refused before rendering when the system cannot give that much.
  const uint64_t bytes = 2 * sizeof(float) * static_cast<uint64_t>(range.total);
  MV_TRY_STATUS(media::check_memory(bytes + media::kept_copy_memory(bytes) + kWorkingBytes));
  std::vector<float> buf(2 * static_cast<size_t>(range.total), 0.0f);
  MV_TRY_STATUS(render_range(
      g, range, req.sample_rate, master_gain, threads, hooks,
      [&](std::span<const float> out, int64_t done) -> Status {
        const size_t at = 2 * static_cast<size_t>(done) - out.size();
        std::copy(out.begin(), out.end(), buf.begin() + at);
        hooks.progress(static_cast<float>(40.0 * done / range.total), "render");
        return {};
      },
      [](int64_t) {}));
  const float top_hz = aac ? aac_cutoff_hz(req.sample_rate, req.bitrate.value_or(192)) : 0.0f;
  const double ceiling = 20.0 * std::log10(kGuard);
  // A master keeps the band above the encoder's cut-off too (the encoder removes it, which a WAV
  // master does not), and the encoder's cut raises the decoded peaks by a quarter of a dB more
  // than kAacHeadroomDb allows at 44.1 kHz and 192 kbit/s on the dynamic music.
  const double chain_ceiling = aac ? ceiling - kAacHeadroomDb - kAacMasterHeadroomDb : ceiling;
  Mastered m;
  hooks.progress(40.0f, "Mastrar");
  MV_TRY(ChainFigures f,
         chain(
             buf, 2, req.sample_rate, req.target_lufs.value_or(-14.0f),
             static_cast<float>(chain_ceiling), 0.7f, top_hz,
             [&](float p) { hooks.progress(40.0f + 0.56f * p, "Mastrar"); }, hooks.cancelled));
  m.lufs_before = f.lufs_before;
  m.after = {f.lufs_after, db_gain(f.true_peak_after), {}};
  hooks.progress(95.72f, "Mastrar");
  hooks.progress(96.0f, "Mastrar");
  hooks.progress(97.0f, "Skriver fil");
  EncoderCuts cuts;
  for (int attempt = 0;; ++attempt) {
    std::optional<PlayedLevels> played;
    MV_TRY_STATUS(write_audio_file(buf, req.sample_rate, format, req.bit_depth.value_or(24),
                                   req.bitrate.value_or(192), req.path, aac ? &played : nullptr));
    if (!played) break;
    m.after = levels_of(*played);
    if (played->true_peak <= kGuard || attempt + 1 == kAacAttempts) break;
    if (hooks.cancelled()) return err(kCancelled);
    // The buffer takes only the new cuts: it holds the earlier ones already.
    float gain = 1.0f;
    make_room(m.after, req.sample_rate, cuts, gain);
    if (gain != 1.0f)
      for (float& x : buf) x *= gain;
    else
      cuts.apply(buf, 0, true);
  }
  return m;
}

}  // namespace

void install_master_chain(MasterChain chain) {
  std::lock_guard lk(chain_mutex());
  installed_chain() = std::move(chain);
}

Result<ExportResult> run_export_job(const ExportRequest& req, const engine::EngineGraph& given,
                                    float master_gain, const JobHooks& hooks, size_t threads) {
  hooks.progress(0.0f, "render");
  // The mix renders at the file's rate from sources converted to it once, band-limited; the
  // mixer's interpolation would alias.
  MV_TRY(std::unique_ptr<engine::EngineGraph> at_rate,
         engine::graph_at_rate(given, req.sample_rate, hooks.cancelled, threads));
  const engine::EngineGraph& graph = at_rate ? *at_rate : given;
  const Range range = export_range(req, graph.end_sec);
  ExportResult res;
  res.path = req.path;
  res.sample_rate = req.sample_rate;
  res.bit_depth = req.bit_depth;
  res.bitrate = req.bitrate;
  res.duration_sec = range.end - range.start;
  res.target_lufs = req.target_lufs;
  res.limiter = req.limiter;

  MV_TRY(res.format, export_format(req.format));
  const bool empty = graph.end_sec <= 0.0 || range.end - range.start <= 0.0;
  if (req.master) {
    if (empty) return err("err.nothingToExport");
    MV_TRY(Mastered m,
           master_and_write(req, res.format, graph, range, master_gain, threads, hooks));
    res.applied_gain_db = gain_db(master_gain);
    res.measured_lufs = m.lufs_before;
    res.estimated_output_lufs = m.after.lufs;
    if (m.after.true_peak > 0.0) res.true_peak_dbtp = 20.0 * std::log10(m.after.true_peak);
  } else {
    std::optional<Analysis> analysis;
    if (req.target_lufs || req.write_report) {
      // Under the export limiter the mix's own true peak plays no part: the written audio's is
      // measured.
      MV_TRY(Analysis a, analyse(graph, range, req.sample_rate, threads, !req.limiter, hooks));
      analysis = a;
    }
    double g = export_gain(req, analysis.value_or(Analysis{}), master_gain);
    if (empty) return err("err.nothingToExport");
    // An M4A under a ceiling (the limiter's, or the true-peak guard of a target) is read back,
    // and written again with cuts where its decoded true peak passed the ceiling. When the
    // limiter met peaks above its lower ceiling (and so took loudness), one landing short of the
    // target by more than kAacShortLu is written again once with the gain raised by the
    // loudness missed.
    bool raised = false;
    const bool aac = res.format == "M4A" || res.format == "AAC";
    const bool ceiling = req.limiter || req.target_lufs.has_value();
    EncoderRoom room;
    if (aac && ceiling) {
      // Under the limiter its ceiling leaves the room: only the peaks that reach it lose level,
      // and a quiet programme none. Without it, the gain the guard allowed leaves it.
      const double free = kGuard * db_gain(-kAacHeadroomDb);
      if (req.limiter) {
        room.limiter_ceiling = static_cast<float>(free);
      } else {
        const double peak = analysis ? analysis->true_peak * g : kGuard;
        if (peak > free) room.gain = static_cast<float>(free / peak);
      }
    }
    const JobHooks quiet{[](float, std::string_view) {}, hooks.cancelled};
    std::optional<Levels> levels;
    for (int attempt = 0;; ++attempt) {
      MV_TRY(levels, render_and_write(req, res.format, graph, range, g, analysis ? 30.0f : 0.0f,
                                      threads, attempt == 0 ? hooks : quiet,
                                      analysis || (aac && ceiling), room,
                                      analysis ? analysis->mix.get() : nullptr));
      if (!aac || !ceiling || !levels || attempt + 1 == kAacAttempts) break;
      const bool over = levels->true_peak > kGuard;
      const double missed = req.target_lufs ? *req.target_lufs - levels->lufs : 0.0;
      const bool short_of = levels->limited && !raised && missed > kAacShortLu && std::isfinite(missed);
      if (!over && !short_of) break;
      if (over) make_room(*levels, req.sample_rate, room.cuts, room.gain);
      if (short_of) {
        g = std::min(g * db_gain(missed), 16.0);
        raised = true;
      }
    }
    if (analysis) analysis->mix.reset();  // the scratch file is not needed any more
    res.applied_gain_db = gain_db(g);
    if (analysis) {
      res.measured_lufs = analysis->lufs;
      res.estimated_output_lufs = levels ? levels->lufs : analysis->lufs + res.applied_gain_db;
      const double x = levels ? levels->true_peak : analysis->true_peak * g;
      if (x > 0.0 && std::isfinite(x)) res.true_peak_dbtp = 20.0 * std::log10(x);
    }
  }

  const ChaptersOutcome ch = write_chapters(req.chapters, range.start, range.end, req.path);
  res.chapters = ch.kept;
  res.chapters_written = ch.written;
  res.chapters_text = ch.text;
  hooks.progress(100.0f, "done");
  if (req.write_report) {
    res.report_text_path = write_report_text(res, req.limiter);
    res.report_json_path = write_report_json(res);
  }
  return res;
}

}  // namespace morvane::exporter
