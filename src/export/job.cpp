// The export job: range, loudness analysis, gain rule, the render with its writer, the mastered
// path, chapters and report.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "dsp/biquad.hpp"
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

// The share of the progress scale a pass fills, and the stage it names.
struct Span {
  double from = 0.0;
  double to = 100.0;
  const char* stage = "render";
  void report(const JobHooks& hooks, double fraction) const {
    hooks.progress(static_cast<float>(from + (to - from) * std::clamp(fraction, 0.0, 1.0)), stage);
  }
  Span part(size_t k, size_t n, const char* name) const {
    const double w = (to - from) / static_cast<double>(n);
    return {from + w * static_cast<double>(k), from + w * static_cast<double>(k + 1), name};
  }
};

struct Analysis {
  double lufs = -70.0;  // integrated, before any gain
  double true_peak = 0.0;  // 0 when not measured
  double sample_peak = 0.0;  // the largest sample magnitude, always measured
  // For an M4A: the loudness of the band the encoder keeps (below its low-pass), which is what
  // the decoded file will read.
  std::optional<double> coded_lufs;
  // The measured mix at unity gain, kept in a PCM scratch file (deleted with the last
  // reference) for the write to read back; null when it could not be kept.
  media::SourcePtr mix;
};

// Measures the range at unity gain (its true peak only with `true_peak`: the meter's costliest
// part) and keeps what it rendered in a PCM scratch file when the folder has room for it; a
// scratch file that cannot be made or written is let go and the write renders the tracks again.
// `beside` is what else the scratch's file system must take meanwhile (the export itself, when
// it is written there too): when both do not fit, the mix is not kept and the write renders it
// again.
// The AAC encoder's own low-pass (FFmpeg's native encoder sets it from the bit rate per
// channel: 15 kHz at 96 kbit/s stereo, 16 kHz at 128, 18 kHz at 192).
double aac_cutoff_hz(uint32_t rate, uint32_t kbps) {
  const double per_channel = std::clamp<uint32_t>(kbps, 64, 320) * 1000.0 / 2.0;
  return std::min({std::max(per_channel / 5.0, per_channel * 15.0 / 32.0 - 5500.0),
                   3000.0 + per_channel / 4.0, 12000.0 + per_channel / 16.0, 22000.0,
                   rate / 2.0});
}

// An eighth-order Butterworth low-pass for two interleaved channels.
class TopCut {
 public:
  TopCut(double hz, uint32_t rate) {
    constexpr float kQ[4] = {0.50980f, 0.60134f, 0.89998f, 2.56292f};
    for (auto& lane : stages_)
      for (size_t k = 0; k < 4; ++k)
        lane[k] = dsp::lowpass(static_cast<float>(hz), static_cast<float>(rate), 2.0f * kQ[k]);
  }
  void process(std::span<const float> in, std::vector<float>& out) noexcept {
    out.resize(in.size());
    for (size_t i = 0; i + 1 < in.size(); i += 2)
      for (size_t c = 0; c < 2; ++c) {
        float x = in[i + c];
        for (dsp::Biquad& b : stages_[c]) x = b.process(x);
        out[i + c] = x;
      }
  }

 private:
  std::array<std::array<dsp::Biquad, 4>, 2> stages_;
};

Result<Analysis> analyse(const engine::EngineGraph& g, Range range, uint32_t rate, size_t threads,
                         bool true_peak, uint64_t beside, double coded_top_hz,
                         const JobHooks& hooks, const Span& span) {
  range.end = std::max(range.end, range.start);
  if (range.end - range.start <= 0.0) return err("nothing to measure");
  MV_TRY(tp_limiter::Ebur128Meter meter,
         tp_limiter::Ebur128Meter::create(
             2, rate,
             tp_limiter::Ebur128Meter::kIntegrated |
                 (true_peak ? tp_limiter::Ebur128Meter::kTruePeak : 0)));
  std::optional<tp_limiter::Ebur128Meter> coded;
  std::optional<TopCut> cut;
  std::vector<float> below;
  if (coded_top_hz > 0.0 && coded_top_hz < 0.49 * rate) {
    MV_TRY(tp_limiter::Ebur128Meter m,
           tp_limiter::Ebur128Meter::create(2, rate, tp_limiter::Ebur128Meter::kIntegrated));
    coded.emplace(std::move(m));
    cut.emplace(coded_top_hz, rate);
  }
  const int64_t frames = range.end_frame - range.start_frame;
  float sample_peak = 0.0f;
  std::unique_ptr<media::PcmScratchWriter> keep = media::PcmScratchWriter::create();
  if (keep && static_cast<uint64_t>(frames) * 2 * sizeof(float) + beside > media::pcm_space_budget())
    keep.reset();
  MV_TRY_STATUS(render_range(
      g, range, rate, 1.0f, threads, hooks,
      [&](std::span<const float> out, int64_t) -> Status {
        if (keep && !keep->push(out)) keep.reset();
        for (float x : out) sample_peak = std::max(sample_peak, std::fabs(x));
        if (coded) {
          cut->process(out, below);
          MV_TRY_STATUS(coded->add(below.data(), below.size() / 2));
        }
        return meter.add(out.data(), out.size() / 2);
      },
      [&](int64_t done) {
        span.report(hooks, static_cast<double>(done) / static_cast<double>(range.total));
      }));
  Analysis a;
  MV_TRY(a.lufs, meter.integrated());
  if (coded) {
    MV_TRY(double lufs, coded->integrated());
    if (std::isfinite(lufs)) a.coded_lufs = lufs;
  }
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

// The levels of the written file: loudness (LUFS), true peak and sample peak (linear) as the
// meter reads the audio handed to the writer, or, for M4A, the decoded file; and how many
// samples lie beyond full scale in a file whose samples cannot hold them (integer PCM, and
// a decoded M4A, which a player turns into integers).
struct Levels {
  double lufs = -70.0;
  double true_peak = 0.0;
  double sample_peak = 0.0;
  uint64_t clipped = 0;
};

double db_gain(double db) {
  return std::pow(10.0, db / 20.0);
}

// The limiter's ceiling for a lossless file. Where a mix holds much near the Nyquist frequency
// (noise hats), readers disagree on its peaks between samples: on the kick-heavy fixture limited
// at -1.5 dBTP, FFmpeg's meter reads -1.3 to -1.5, a 16-times soxr resampler -1.36 to -1.41 and
// a 512-tap sinc up to 0.15 dB above the limiter's own detector. This margin keeps every one
// of them under -1 dBTP.
constexpr double kLosslessMarginDb = 0.5;

// The headroom the AAC encoder needs under the limiter, per bit rate. Measured: the rise of the
// first encode's decoded true peak over the limiter's ceiling (FFmpeg's native encoder with its
// noise substitution, intensity and mid/side stereo on), kick-heavy fixture and dynamic music,
// 44.1 and 48 kHz, 45 s each:
//   at -9 and -12 LUFS (heavy limiting): 96 kbit/s 0.81 to 3.22 dB (median 2.83), 128 kbit/s
//     1.13 to 2.74 dB (2.04), 192 kbit/s 1.44 to 2.77 dB (1.74);
//   at -14 and -16 LUFS: 96 kbit/s 0.28 to 1.97 dB (0.84), 128 kbit/s 0.00 to 4.19 dB (1.18),
//     192 kbit/s 0.16 to 1.01 dB (0.64).
// The rise is codec noise landing on limited peaks, drawn afresh by every encode; it grows with
// the limiting. The headroom is about the median of the loud cases (256 and 320 kbit/s follow
// the trend, not measured), and the read-back catches the rest.
double aac_headroom_db(uint32_t kbps) {
  struct Point {
    double kbps, db;
  };
  constexpr Point kPoints[] = {{96, 2.8}, {128, 2.1}, {192, 1.8}, {256, 1.6}, {320, 1.4}};
  const double k = std::clamp<double>(kbps, 64, 320);
  if (k <= kPoints[0].kbps) return kPoints[0].db;
  for (size_t i = 1; i < std::size(kPoints); ++i)
    if (k <= kPoints[i].kbps) {
      const double w = (k - kPoints[i - 1].kbps) / (kPoints[i].kbps - kPoints[i - 1].kbps);
      return kPoints[i - 1].db + w * (kPoints[i].db - kPoints[i - 1].db);
    }
  return kPoints[std::size(kPoints) - 1].db;
}

std::optional<double>& headroom_override() {
  static std::optional<double> db;
  return db;
}

double encoder_headroom_db(uint32_t kbps) {
  return headroom_override().value_or(aac_headroom_db(kbps));
}

// A second encode aims this far under the ceiling from the first one's decoded true peak: with
// the same settings, a second encode's overshoot differed from the first's by up to 0.7 dB on
// the fixtures.
constexpr double kAacRetryMarginDb = 0.5;
// A second encode may drive the limiter this much harder than the first to reach its target;
// each dB of it lifted the encoder's overshoot by about 0.15 dB on the fixtures.
constexpr double kRetryDriveDb = 2.0;
constexpr double kRisePerDriveDb = 0.15;
// Within this many LU of its target an export counts as having reached it.
constexpr double kReachedLu = 0.5;

// The look-ahead limiter's release, and the shortest the loudness search may give it.
constexpr float kLimiterReleaseSec = 0.1f;
constexpr float kShortestReleaseSec = 0.01f;

// How one pass shapes the rendered samples: a gain, the look-ahead limiter when it has a
// ceiling (linear) with its release, then a gain after it.
struct Shaping {
  double gain = 1.0;
  std::optional<double> ceiling;
  double after = 1.0;
  float release = kLimiterReleaseSec;
};

// Renders the range through the shaping chunk by chunk and hands the shaped chunks to `take`
// (the limiter's latency is taken up: the frames come out as many as went in).
template <class Take>
Status shaped_pass(const engine::EngineGraph& g, const Range& range, uint32_t rate, size_t threads,
                   const JobHooks& hooks, const Shaping& shaping, const Span& span,
                   const media::Source* mix, Take&& take) {
  std::optional<tp_limiter::LookaheadLimiter> limiter;
  if (shaping.ceiling) limiter.emplace(rate, *shaping.ceiling, shaping.release);
  std::vector<float> shaped(2 * std::max(kChunk, limiter ? limiter->latency() : 0));
  const float after = static_cast<float>(shaping.after);
  auto hand = [&](float* p, size_t frames) -> Status {
    if (after != 1.0f)
      for (size_t i = 0; i < 2 * frames; ++i) p[i] *= after;
    return take(std::span<float>(p, 2 * frames));
  };
  MV_TRY_STATUS(render_range(
      g, range, rate, static_cast<float>(shaping.gain), threads, hooks,
      [&](std::span<float> out, int64_t done) -> Status {
        size_t n = out.size() / 2;
        float* p = out.data();
        if (limiter) {
          n = limiter->process(out.data(), n, shaped.data());
          p = shaped.data();
        }
        if (n > 0) MV_TRY_STATUS(hand(p, n));
        span.report(hooks, static_cast<double>(done) / static_cast<double>(range.total));
        return {};
      },
      [](int64_t) {}, mix));
  if (limiter)
    if (size_t n = limiter->flush(shaped.data())) MV_TRY_STATUS(hand(shaped.data(), n));
  return {};
}

// One file written and completed under its temporary name, with its levels.
struct Written {
  std::unique_ptr<AudioSink> sink;
  Levels levels;
};

Levels levels_of(const PlayedLevels& p) {
  return {p.lufs, p.true_peak, p.sample_peak, p.over_full_scale};
}

// Writes one file through the shaping, measuring what it writes as it goes (an M4A: decoded as
// it is encoded), and completes it under its temporary name.
Result<Written> write_pass(const ExportRequest& req, const std::string& format,
                           const engine::EngineGraph& g, const Range& range,
                           const Shaping& shaping, size_t threads, const JobHooks& hooks,
                           const Span& span, const media::Source* mix) {
  const bool flac = format == "FLAC";
  const bool aac = format == "M4A" || format == "AAC";
  if (flac && range.end_frame - range.start_frame > kFlacMaxFrames) return err("err.flacTooLong");
  // FLAC holds one 32-bit integer per sample of the range until the end.
  if (flac)
    MV_TRY_STATUS(media::check_memory(
        2 * sizeof(int32_t) * static_cast<uint64_t>(range.end_frame - range.start_frame) +
        kWorkingBytes));
  MV_TRY(std::unique_ptr<AudioSink> sink, open_sink(format, req, aac));
  std::optional<tp_limiter::Ebur128Meter> meter;
  if (!aac) {
    MV_TRY(tp_limiter::Ebur128Meter m,
           tp_limiter::Ebur128Meter::create(
               2, req.sample_rate,
               tp_limiter::Ebur128Meter::kIntegrated | tp_limiter::Ebur128Meter::kTruePeak));
    meter.emplace(std::move(m));
  }
  const bool integer = !(format == "WAV" && req.bit_depth == 32);
  float peak = 0.0f;
  uint64_t clipped = 0;
  std::vector<float> held;
  MV_TRY_STATUS(shaped_pass(g, range, req.sample_rate, threads, hooks, shaping, span, mix,
                            [&](std::span<float> out) -> Status {
                              MV_TRY_STATUS(sink->write(out.data(), out.size() / 2));
                              uint64_t beyond = 0;
                              for (float x : out) {
                                const float m = std::fabs(x);
                                peak = std::max(peak, m);
                                beyond += m > 1.0f;
                              }
                              clipped += beyond;
                              if (!meter) return {};
                              // Integer samples hold full scale at most: the file's are measured.
                              if (integer && beyond > 0) {
                                held.assign(out.begin(), out.end());
                                for (float& x : held) x = std::clamp(x, -1.0f, 1.0f);
                                return meter->add(held.data(), held.size() / 2);
                              }
                              return meter->add(out.data(), out.size() / 2);
                            }));
  if (hooks.cancelled()) return err(kCancelled);
  MV_TRY_STATUS(sink->complete());
  Written w;
  if (meter) {
    MV_TRY(w.levels.lufs, meter->integrated());
    MV_TRY(w.levels.true_peak, meter->max_true_peak());
    w.levels.sample_peak = std::isfinite(peak) ? peak : 0.0;
    w.levels.clipped = integer ? clipped : 0;
  } else if (auto played = sink->played_levels()) {
    w.levels = levels_of(*played);
  }
  w.sink = std::move(sink);
  return w;
}

// The integrated loudness of the range through the shaping, nothing written.
Result<double> shaped_loudness(const engine::EngineGraph& g, const Range& range, uint32_t rate,
                               size_t threads, const JobHooks& hooks, const Shaping& shaping,
                               const Span& span, const media::Source* mix) {
  MV_TRY(tp_limiter::Ebur128Meter meter,
         tp_limiter::Ebur128Meter::create(2, rate, tp_limiter::Ebur128Meter::kIntegrated));
  MV_TRY_STATUS(shaped_pass(g, range, rate, threads, hooks, shaping, span, mix,
                            [&](std::span<float> out) { return meter.add(out.data(), out.size() / 2); }));
  return meter.integrated();
}

// The gain before the limiter that brings the limited mix to `target`: the limiter takes back
// loudness from the peaks it lowers, so the gain is found again by measuring the limited mix
// (secant steps on the gain in dB, at most kSolvePasses passes, nothing written). Driven harder,
// a limiter with a long release stops getting louder (the dynamic music stalls near -10.4 LUFS
// under -1.5 dBTP with 100 ms, whatever the drive): when a step gains less than a quarter of
// a dB per dB and the target is still more than kReachedLu away, the release is shortened,
// halved once for every half LU missing (each halving gave about half an LU on the fixtures),
// down to 10 ms. Answers the gain, the release and the loudness they give.
constexpr size_t kSolvePasses = 6;
// A second search starts from the first one's gain and release: a few passes.
constexpr size_t kResolvePasses = 3;
constexpr double kSolveLu = 0.1;
constexpr double kStalledSlope = 0.25;

struct Solved {
  double gain = 1.0;
  double lufs = -70.0;
  float release = kLimiterReleaseSec;
};

Result<Solved> solve_limited_gain(const engine::EngineGraph& g, const Range& range, uint32_t rate,
                                  size_t threads, const JobHooks& hooks, const Analysis& a,
                                  double gain, double target, double ceiling, const Span& span,
                                  double max_db = 24.08, float release = kLimiterReleaseSec,
                                  size_t passes = kSolvePasses) {
  Solved best{gain, a.lufs + 20.0 * std::log10(std::max(gain, 1e-9)), release};
  // Below half the ceiling at every sample the limiter never acts (its detector looks between
  // samples only there), and the gain's loudness is the analysis's.
  if (!(a.sample_peak * gain >= 0.5 * ceiling)) return best;
  constexpr double kMinDb = -26.0;  // 0.05; at most 16 (+24.08 dB)
  const double kMaxDb = std::min(max_db, 24.08);
  double x = std::clamp(20.0 * std::log10(gain), kMinDb, kMaxDb);
  double best_miss = INFINITY;
  bool have_prev = false;
  double prev_x = 0.0, prev_f = 0.0;
  for (size_t k = 0; k < passes; ++k) {
    Shaping s{db_gain(x), ceiling, 1.0, release};
    MV_TRY(double lufs, shaped_loudness(g, range, rate, threads, hooks, s,
                                        span.part(k, passes, span.stage), a.mix.get()));
    const double f = lufs - target;
    if (!std::isfinite(f)) break;
    if (std::fabs(f) < best_miss) {
      best_miss = std::fabs(f);
      best = {db_gain(x), lufs, release};
    }
    if (std::fabs(f) <= kSolveLu) break;
    std::optional<double> measured;
    if (have_prev && x != prev_x) measured = (f - prev_f) / (x - prev_x);
    double slope = measured && std::isfinite(*measured) ? *measured : 1.0;
    slope = std::clamp(slope, 0.1, 1.0);
    const double next = std::clamp(x - f / slope, kMinDb, kMaxDb);
    const bool stalled = (measured && *measured < kStalledSlope) || next == x;
    if (f < -kReachedLu && stalled && release > kShortestReleaseSec) {
      const double halvings = std::ceil(-f / 0.5);
      release = std::max(kShortestReleaseSec,
                         static_cast<float>(release * std::pow(0.5, halvings)));
      have_prev = false;  // another limiter: its slope is measured afresh, from this gain
      continue;
    }
    if (next == x) break;
    have_prev = true;
    prev_x = x;
    prev_f = f;
    x = next;
  }
  span.report(hooks, 1.0);
  return best;
}

struct Mastered {
  float lufs_before = 0.0f;
  Analysis chained;  // the chain's result, its loudness and sample peak
};

// Room a master for the AAC encoder leaves beside the encoder's measured headroom, see
// master_and_write.
constexpr double kAacMasterHeadroomDb = 0.25;

// The mastered path: the range into memory and the mastering chain. An M4A is mastered under a
// ceiling that leaves the encoder its headroom; the caller writes the result.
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
  // master does not): it is mastered under the ceiling less the encoder's measured headroom for
  // its bit rate and a quarter of a dB more for that cut, which raised the decoded peaks at
  // 44.1 kHz and 192 kbit/s on the dynamic music.
  const double chain_ceiling =
      aac ? ceiling - encoder_headroom_db(req.bitrate.value_or(192)) - kAacMasterHeadroomDb
          : ceiling;
  Mastered m;
  hooks.progress(40.0f, "Mastrar");
  MV_TRY(ChainFigures f,
         chain(
             buf, 2, req.sample_rate, req.target_lufs.value_or(-14.0f),
             static_cast<float>(chain_ceiling), 0.7f, top_hz,
             [&](float p) { hooks.progress(40.0f + 0.36f * p, "Mastrar"); }, hooks.cancelled));
  m.lufs_before = f.lufs_before;
  float peak = 0.0f;
  for (float x : buf) peak = std::max(peak, std::fabs(x));
  m.chained.lufs = f.lufs_after;
  m.chained.sample_peak = std::isfinite(peak) ? peak : 0.0;
  const int64_t frames = static_cast<int64_t>(buf.size() / 2);
  m.chained.mix = media::Source::owned(std::move(buf), 2, static_cast<uint64_t>(frames),
                                       req.sample_rate);
  return m;
}

// The bytes a file of `frames` frames takes at most.
uint64_t output_bytes(const ExportRequest& req, const std::string& format, int64_t frames) {
  const auto f = static_cast<uint64_t>(std::max<int64_t>(frames, 0));
  if (format == "M4A" || format == "AAC") {
    const double sec = static_cast<double>(f) / std::max<uint32_t>(req.sample_rate, 1);
    return static_cast<uint64_t>(sec * req.bitrate.value_or(192) * 1000.0 / 8.0 * 1.1) + (1u << 20);
  }
  const uint64_t bytes = format == "WAV" ? req.bit_depth.value_or(24) / 8 : 3;
  return f * 2 * std::max<uint64_t>(bytes, 2) + (1u << 16);
}

// Whether the export's folder and the PCM scratch folder lie on one file system.
bool same_file_system(const std::string& export_path) {
  struct stat a {}, b {};
  std::filesystem::path dir = std::filesystem::path(export_path).parent_path();
  if (dir.empty()) dir = ".";
  return ::stat(dir.c_str(), &a) == 0 && ::stat(pcm_dir().c_str(), &b) == 0 &&
         a.st_dev == b.st_dev;
}

}  // namespace

void install_master_chain(MasterChain chain) {
  std::lock_guard lk(chain_mutex());
  installed_chain() = std::move(chain);
}

// Writes the range (or the mix `a` kept) at gain `g`: under the look-ahead limiter when
// `limited` (its ceiling lower by the encoder's headroom for an M4A, the gain found again for the
// target through it), else, for an M4A under the guard's gain, with the encoder's headroom left
// after the gain. An M4A is read back as it is encoded, and when its decoded true peak passed the
// ceiling or a limited one missed its target by more than kReachedLu, encoded once more with one
// corrected gain: the ceiling lowered by the excess (and a margin), the gain before the limiter
// found again for the target less what the encoder moved the loudness. Answers the last file,
// complete under its temporary name; the first is gone before the second is written.
struct Outcome {
  Written file;
  double gain = 1.0;  // all the gain applied outside the limiter
};

Result<Outcome> write_export(const ExportRequest& req, const std::string& format,
                             const engine::EngineGraph& graph, const Range& range,
                             const Analysis* a, double g, bool limited, size_t threads,
                             const JobHooks& hooks, double start, const char* stage,
                             std::optional<float> target, std::optional<double> encoder_room = {}) {
  const bool aac = format == "M4A" || format == "AAC";
  const media::Source* mix = a ? a->mix.get() : nullptr;
  Shaping shaping{g, std::nullopt, 1.0};
  std::optional<double> predicted;  // the limited mix's loudness before the encoder
  const double headroom =
      aac ? encoder_room.value_or(encoder_headroom_db(req.bitrate.value_or(192))) : kLosslessMarginDb;
  const bool solve = limited && target && a;
  double from = start;
  if (limited) {
    shaping.ceiling = kGuard * db_gain(-headroom);
    if (solve) {
      MV_TRY(Solved sv, solve_limited_gain(graph, range, req.sample_rate, threads, hooks, *a, g,
                                           *target, *shaping.ceiling,
                                           {from, from + 12.0, "limit-loudness"}));
      shaping.gain = sv.gain;
      shaping.release = sv.release;
      predicted = sv.lufs;
      from += 12.0;
    }
  } else if (aac && target && a && a->true_peak > 0.0) {
    const double free = kGuard * db_gain(-headroom);
    const double peak = a->true_peak * g;
    if (peak > free) shaping.after = free / peak;
  }
  // An M4A may be encoded twice: the first encode fills a little more than half what is left.
  const double to = aac ? from + (100.0 - from) * 0.55 : 100.0;
  MV_TRY(Written w, write_pass(req, format, graph, range, shaping, threads, hooks,
                               {from, to, aac ? "encode" : stage}, mix));
  if (aac && !hooks.cancelled()) {
    const bool over = w.levels.true_peak > kGuard;
    const double missed = target ? *target - w.levels.lufs : 0.0;
    // Without the limiter the gain may rise only as far as the decoded true peak leaves room.
    const double room = kGuard / std::max(w.levels.true_peak, 1e-9) * db_gain(-kAacRetryMarginDb);
    const bool short_of = target && a && std::isfinite(missed) &&
                          std::fabs(missed) > kReachedLu &&
                          (missed < 0.0 || room > 1.0) && (solve || !limited);
    if (over || short_of) {
      const double lower = over ? kGuard / w.levels.true_peak * db_gain(-kAacRetryMarginDb) : 1.0;
      w.sink.reset();  // its temporary file goes before the next is written
      double again = to;
      if (limited) {
        // The encoder's overshoot is spread: each encode draws its codec noise afresh, and
        // cutting only the frames that passed moved the overshoot elsewhere (as high, and once
        // 3 dB higher, on the fixtures). So the whole ceiling comes down by the excess; short of
        // the target with room left, it rises by half that room.
        if (over) {
          *shaping.ceiling *= lower;
        } else if (room > 1.0) {
          *shaping.ceiling *= std::sqrt(room);
        }
        if (solve) {
          // More drive into the limiter lifts the encoder's overshoot too: the second encode
          // may drive it a little harder, and its ceiling is lowered for that in advance.
          const double extra = over ? kRetryDriveDb / 2.0 : kRetryDriveDb;
          *shaping.ceiling *= db_gain(-kRisePerDriveDb * extra);
          const double moved = predicted ? w.levels.lufs - *predicted : 0.0;
          MV_TRY(Solved sv, solve_limited_gain(graph, range, req.sample_rate, threads, hooks, *a,
                                               shaping.gain, *target - moved,
                                               *shaping.ceiling, {to, to + 8.0, "limit-loudness"},
                                               gain_db(shaping.gain) + extra, shaping.release,
                                               kResolvePasses));
          shaping.gain = sv.gain;
          shaping.release = sv.release;
          again += 8.0;
        }
      } else if (over) {
        shaping.after *= lower;
      } else {
        shaping.after *= std::min(db_gain(missed), room);
      }
      MV_TRY(w, write_pass(req, format, graph, range, shaping, threads, hooks,
                           {again, 100.0, "encode-again"}, mix));
    }
  }
  return Outcome{std::move(w), shaping.gain * shaping.after};
}

void set_encoder_headroom_for_testing(std::optional<double> db) {
  headroom_override() = db;
}

Result<RenderAtRate> prepare_render_at_rate(const engine::EngineGraph& graph, uint32_t rate,
                                            const JobHooks& hooks, size_t threads) {
  RenderAtRate out{nullptr, hooks};
  if (!engine::graph_needs_conversion(graph, rate)) return out;
  hooks.progress(0.0f, "convert");
  MV_TRY(out.graph, engine::graph_at_rate(graph, rate, hooks.cancelled, threads, [&](float f) {
           hooks.progress(kConvertShare * f, "convert");
         }));
  out.hooks.progress = [outer = hooks.progress](float p, std::string_view stage) {
    outer(kConvertShare + (100.0f - kConvertShare) / 100.0f * p, stage);
  };
  return out;
}

Result<ExportResult> run_export_job(const ExportRequest& req, const engine::EngineGraph& given,
                                    float master_gain, const JobHooks& caller, size_t threads) {
  // The mix renders at the file's rate from sources converted to it once, band-limited; the
  // mixer's interpolation would alias.
  MV_TRY(RenderAtRate at_rate, prepare_render_at_rate(given, req.sample_rate, caller, threads));
  const JobHooks& hooks = at_rate.hooks;
  hooks.progress(0.0f, "render");
  const engine::EngineGraph& graph = at_rate.graph ? *at_rate.graph : given;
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
  const bool aac = res.format == "M4A" || res.format == "AAC";
  Levels written;
  std::unique_ptr<AudioSink> file;  // completed under its temporary name
  if (req.master) {
    if (empty) return err("err.nothingToExport");
    MV_TRY(Mastered m,
           master_and_write(req, res.format, graph, range, master_gain, threads, hooks));
    // The chain's result is read from memory; an M4A of it goes through the limiter under the
    // ceiling less the encoder's headroom (a quarter of a dB above the chain's own), read back,
    // and encoded once more when it passed the ceiling. Its loudness is the chain's: the chain aimed it
    // between the whole band and the band the encoder keeps, so that every band stays near the
    // WAV master's; a second aim here would lift the kept band by all the encoder removes.
    const Range whole{0.0, res.duration_sec, 0, range.total, range.total};
    MV_TRY(Outcome o, write_export(req, res.format, graph, whole, &m.chained, 1.0, aac, threads,
                                   hooks, 76.0, "Skriver fil", std::nullopt));
    res.applied_gain_db = gain_db(master_gain);
    res.measured_lufs = m.lufs_before;
    written = o.file.levels;
    file = std::move(o.file.sink);
  } else {
    std::optional<Analysis> analysis;
    if (req.target_lufs || req.write_report) {
      // Under the limiter the mix's own true peak plays no part: the written audio's is
      // measured.
      const uint64_t beside = same_file_system(req.path)
                                  ? output_bytes(req, res.format, range.end_frame - range.start_frame)
                                  : 0;
      const double top = aac ? aac_cutoff_hz(req.sample_rate, req.bitrate.value_or(192)) : 0.0;
      MV_TRY(Analysis a, analyse(graph, range, req.sample_rate, threads, !req.limiter, beside, top,
                                 hooks, {0.0, 25.0, "analyze-loudness"}));
      analysis = std::move(a);
    }
    // An M4A's gain is set for the loudness its decoded file will have: the band the encoder
    // keeps.
    std::optional<Analysis> coded = analysis;
    if (coded && coded->coded_lufs) coded->lufs = *coded->coded_lufs;
    const double g = export_gain(req, coded.value_or(Analysis{}), master_gain);
    if (empty) return err("err.nothingToExport");
    MV_TRY(Outcome o, write_export(req, res.format, graph, range, coded ? &*coded : nullptr,
                                   g, req.limiter, threads, hooks, analysis ? 25.0 : 0.0,
                                   "render", req.target_lufs));
    if (analysis) analysis->mix.reset();  // the scratch file is not needed any more
    if (coded) coded->mix.reset();
    res.applied_gain_db = gain_db(o.gain);
    if (analysis) res.measured_lufs = analysis->lufs;
    written = o.file.levels;
    file = std::move(o.file.sink);
  }
  if (hooks.cancelled()) return err(kCancelled);
  MV_TRY_STATUS(file->commit());
  if (std::isfinite(written.lufs)) res.estimated_output_lufs = written.lufs;
  if (written.true_peak > 0.0 && std::isfinite(written.true_peak))
    res.true_peak_dbtp = 20.0 * std::log10(written.true_peak);
  if (written.sample_peak > 0.0 && std::isfinite(written.sample_peak))
    res.sample_peak_dbfs = 20.0 * std::log10(written.sample_peak);
  res.clipped_samples = written.clipped;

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
