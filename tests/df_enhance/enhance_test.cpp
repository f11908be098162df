// enhance_speech, the polish stage and the `ai_enhance` command, with the shipped model. The
// speech fixture is made at test time with espeak-ng and mixed with noise at 0 dB SNR.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/jobs.hpp"
#include "df_enhance/df_enhance.hpp"
#include "dsp/biquad.hpp"
#include "dsp/resample.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"

namespace fs = std::filesystem;

namespace morvane::df_enhance {
namespace {

// Samples of a 16-bit PCM WAV file, as floats, and its rate.
std::pair<std::vector<float>, uint32_t> read_wav16(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
  };
  uint32_t rate = 0;
  std::vector<float> out;
  for (size_t o = 12; o + 8 <= b.size();) {
    std::string id(b.data() + o, 4);
    size_t len = u32(o + 4);
    if (id == "fmt ") rate = u32(o + 12);
    if (id == "data") {
      len = std::min(len, b.size() - o - 8);
      for (size_t k = 0; k + 1 < len; k += 2) {
        int16_t s;
        std::memcpy(&s, b.data() + o + 8 + k, 2);
        out.push_back(s / 32768.0f);
      }
      break;
    }
    o += 8 + len + (len & 1);
  }
  return {out, rate};
}

double dot(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

// Scale-invariant signal-to-distortion ratio of `est` against `ref`, in dB.
double si_sdr(std::span<const float> est, std::span<const float> ref) {
  double alpha = dot(est, ref) / dot(ref, ref);
  double t = 0, e = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    double target = alpha * ref[i];
    t += target * target;
    e += (est[i] - target) * (est[i] - target);
  }
  return 10.0 * std::log10(t / e);
}

// Lag (in samples, within +-max) at which `est` correlates best with `ref`, over 0.25 s of
// `ref` from `from`.
long best_lag(std::span<const float> est, std::span<const float> ref, size_t from, long max) {
  long best = 0;
  double best_c = -1e300;
  size_t len = std::min<size_t>(12000, ref.size() - from);
  for (long lag = -max; lag <= max; ++lag) {
    double c = 0;
    for (size_t i = from; i < from + len; ++i) {
      long j = static_cast<long>(i) + lag;
      if (j >= 0 && j < static_cast<long>(est.size())) c += double(ref[i]) * est[j];
    }
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  return best;
}

// A few seconds of synthetic speech at 48 kHz and the same mixed with white noise at 0 dB SNR.
struct SpeechFixture {
  std::vector<float> clean, noisy, quiet_noise;  // noise at 0 dB and at 20 dB SNR
};

const SpeechFixture& speech() {
  static SpeechFixture fx = [] {
    SpeechFixture f;
    fs::path wav = fs::temp_directory_path() / ("morvane-espeak-" + std::to_string(::getpid()) + ".wav");
    std::string cmd = std::string("'") + MORVANE_ESPEAK +
                      "' -v en -s 160 -w '" + wav.string() +
                      "' 'Noise reduction keeps the voice and removes the hiss of the room.'";
    if (std::system(cmd.c_str()) != 0) return f;
    auto [s, rate] = read_wav16(wav);
    fs::remove(wav);
    f.clean = dsp::resample(s, rate, 48000);
    for (float& v : f.clean) v *= 0.5f;
    double p = dot(f.clean, f.clean) / f.clean.size();
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, static_cast<float>(std::sqrt(p)));
    f.noisy = f.clean;
    f.quiet_noise = f.clean;
    for (size_t i = 0; i < f.clean.size(); ++i) {
      float n = nd(rng);
      f.noisy[i] += n;
      f.quiet_noise[i] += 0.1f * n;
    }
    return f;
  }();
  return fx;
}

SpeechModelParams job_params(float limit = 100.0f) {
  SpeechModelParams p;
  p.atten_limit_db = limit;
  return p;  // the defaults are those of ai_enhance: -10 / 30 / 20, no post-filter
}

TEST(EnhanceSpeech, RemovesNoiseFromSpeechWithoutDelay) {
  const auto& fx = speech();
  ASSERT_GT(fx.clean.size(), 48000u) << "espeak-ng made no speech";
  auto out = enhance_speech(fx.noisy, job_params(), nullptr, nullptr);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), fx.noisy.size());
  double before = si_sdr(fx.noisy, fx.clean);
  double after = si_sdr(*out, fx.clean);
  EXPECT_GE(after - before, 8.0) << "SI-SDR " << before << " dB -> " << after << " dB";
  EXPECT_EQ(best_lag(*out, fx.clean, fx.clean.size() / 2, 1600), 0);
}

// Frames whose SNR lies between 20 and 30 dB get the band gains without the deep filter. This
// model's band gains below the deep-filter range are untrained (about -11 dB whatever the
// input), so applying them there would cut the voice's lower range; they are left out there.
TEST(EnhanceSpeech, CleanerSpeechKeepsItsQuality) {
  const auto& fx = speech();
  ASSERT_GT(fx.clean.size(), 48000u) << "espeak-ng made no speech";
  auto out = enhance_speech(fx.quiet_noise, job_params(), nullptr, nullptr);
  ASSERT_TRUE(out.ok()) << out.error();
  double before = si_sdr(fx.quiet_noise, fx.clean);
  double after = si_sdr(*out, fx.clean);
  EXPECT_GE(after, before - 3.0) << "SI-SDR " << before << " dB -> " << after << " dB";
}

TEST(EnhanceSpeech, NoAttenuationGivesTheInputBackAndTheSignOfTheLimitDoesNotCount) {
  const auto& fx = speech();
  ASSERT_GT(fx.noisy.size(), 24000u);
  std::span<const float> part(fx.noisy.data() + 12000, 9600);
  auto same = enhance_speech(part, job_params(0.0f), nullptr, nullptr);
  ASSERT_TRUE(same.ok()) << same.error();
  ASSERT_EQ(same->size(), part.size());
  for (size_t i = 0; i < part.size(); ++i) ASSERT_NEAR((*same)[i], part[i], 1e-4) << i;
  auto pos = enhance_speech(part, job_params(12.0f), nullptr, nullptr);
  auto neg = enhance_speech(part, job_params(-12.0f), nullptr, nullptr);
  ASSERT_TRUE(pos.ok() && neg.ok());
  EXPECT_EQ(*pos, *neg);
  // A 12 dB limit keeps at least a quarter of the input's level.
  EXPECT_GT(dot(*pos, *pos), dot(part, part) * std::pow(10.0, -24.0 / 10.0) * 0.9);
}

TEST(EnhanceSpeech, RunsWholeHopsTestsCancellationBeforeEachAndReportsEvery64) {
  struct Case {
    size_t samples;
    size_t hops;
    std::vector<float> progress;
  };
  // 1000 + 1440 samples need 6 hops (the last takes 40); 130 hops report after 64 and 128.
  const size_t n130 = 130 * 480 - 1440;
  for (const Case& c : {Case{1000, 6, {}}, Case{0, 3, {}},
                        Case{n130, 130, {64.0f * 480 / (130 * 480), 128.0f * 480 / (130 * 480)}}}) {
    std::vector<float> in(c.samples, 0.01f);
    size_t checks = 0;
    std::vector<float> seen;
    auto out = enhance_speech(in, job_params(0.0f), [&](float f) { seen.push_back(f); },
                              [&] { return ++checks, false; });
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->size(), c.samples);
    EXPECT_EQ(checks, c.hops) << c.samples;
    ASSERT_EQ(seen.size(), c.progress.size()) << c.samples;
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_FLOAT_EQ(seen[k], c.progress[k]);
  }
  size_t checks = 0;
  std::vector<float> in(48000, 0.01f);
  auto stopped = enhance_speech(in, job_params(), nullptr, [&] { return ++checks == 3; });
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(checks, 3u);
}

// The high-passed signal `x` (as polish filters it first).
std::vector<float> high_passed(std::vector<float> x) {
  dsp::Biquad hp = dsp::highpass(70.0f, 48000.0f);
  for (float& s : x) s = hp.process(s);
  return x;
}

double loudness_of(const std::vector<float>& x) {
  ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_I);
  ebur128_add_frames_float(st, x.data(), x.size());
  double l = 0;
  ebur128_loudness_global(st, &l);
  ebur128_destroy(&st);
  return l;
}

TEST(Polish, GainTowardMinus20LufsWithin18Db) {
  struct Case {
    double lufs;    // loudness of the high-passed input
    double gain_db; // what polish applies (none below -60 LUFS)
  };
  // 3 s of a 1 kHz tone: no peak gets near the ceiling after the gain.
  std::vector<float> tone(3 * 48000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(std::sin(2 * 3.14159265358979 * 1000 * i / 48000.0));
  double base = loudness_of(high_passed(tone));
  for (Case c : {Case{-30, 10}, Case{-45, 18}, Case{-5, -15}, Case{-65, 0}, Case{-20, 0}}) {
    float scale = static_cast<float>(std::pow(10.0, (c.lufs - base) / 20.0));
    std::vector<float> x = tone;
    for (float& v : x) v *= scale;
    std::vector<float> hp = high_passed(x);
    ASSERT_NEAR(loudness_of(hp), c.lufs, 0.01);
    ASSERT_TRUE(polish(x).ok());
    double g = std::pow(10.0, c.gain_db / 20.0);
    // Past the limiter's release the output is the high-passed input times the gain.
    for (size_t i = 48000; i < x.size(); i += 997)
      ASSERT_NEAR(x[i], hp[i] * g, 2e-4 * (1 + std::fabs(hp[i] * g))) << c.lufs << " @" << i;
  }
  std::vector<float> silent(48000, 0.0f);
  ASSERT_TRUE(polish(silent).ok());
  EXPECT_EQ(silent, std::vector<float>(48000, 0.0f));
}

TEST(Polish, NoSampleExceedsTheCeilingAfterTheGain) {
  // Quiet noise (about -40 LUFS, so +18 dB) with loud clicks that the gain would push far over.
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.01f);
  std::vector<float> x(2 * 48000);
  for (float& v : x) v = nd(rng);
  for (size_t i = 5000; i < x.size(); i += 7919) x[i] = (i % 2 ? 0.95f : -0.95f);
  ASSERT_TRUE(polish(x).ok());
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, kPolishCeiling);
  EXPECT_GT(peak, 0.5f);
}

// ---- the command ----------------------------------------------------------------------------

struct CommandEnv {
  media::testing::TempEnv env;
  morvane::testing::TestContext tc;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<media::SourceRegistry> registry = std::make_shared<media::SourceRegistry>();
  CommandTable table;
  CommandEnv() {
    tc.states->manage(app);
    tc.states->manage(registry);
    register_commands(table);
  }
  std::string add(std::vector<float> interleaved, uint64_t channels, uint32_t rate) {
    std::string id = media::new_source_id();
    uint64_t frames = interleaved.size() / channels;
    registry->register_source(id, media::Source::owned(std::move(interleaved), channels, frames, rate));
    return id;
  }
  morvane::testing::Outcome run(const std::string& req, uint32_t channel = 5) {
    return morvane::testing::invoke(
        table, tc.ctx(), "ai_enhance",
        json::Value::parse(R"({"req":)" + req + R"(,"channel":"__CHANNEL__:)" +
                           std::to_string(channel) + "\"}"));
  }
  std::vector<fs::path> source_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(env.root() / "data" / kBundleId / "sources", ec))
      out.push_back(e.path());
    return out;
  }
};

TEST(AiEnhance, StereoAt44100BecomesMono48000AlignedWithTheResampledInput) {
  CommandEnv ce;
  const auto& fx = speech();
  ASSERT_GT(fx.noisy.size(), 48000u);
  // 0.5 s of the noisy speech at 44.1 kHz, a little louder on the left.
  std::vector<float> mono44 = dsp::resample({fx.noisy.data() + 24000, 24000}, 48000, 44100);
  std::vector<float> stereo;
  for (float v : mono44) stereo.insert(stereo.end(), {v * 1.2f, v * 0.8f});
  std::vector<float> expect = dsp::resample(mono44, 44100, 48000);
  std::string id = ce.add(stereo, 2, 44100);
  // Without attenuation and polish the model gives its input back: the result must be the
  // resampled mono mix, sample for sample.
  auto out = ce.run(R"({"sourceId":")" + id + R"(","attenLimDb":0,"polish":false})");
  ASSERT_TRUE(out.ok) << out.text;
  auto v = json::Value::parse(out.text);
  EXPECT_EQ(v["channels"], 1);
  EXPECT_EQ(v["sampleRate"], 48000);
  EXPECT_DOUBLE_EQ(v["durationSec"].get<double>(), expect.size() / 48000.0);
  std::string path = v["path"];
  EXPECT_EQ(fs::path(path).filename().string(), "ai-" + v["id"].get<std::string>() + ".wav");
  EXPECT_TRUE(fs::exists(path));
  media::SourcePtr made = ce.registry->get_source(v["id"]);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->frames(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) ASSERT_NEAR(made->samples()[i], expect[i], 1e-4) << i;
  auto msgs = ce.tc.shell->channel(5);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"enhance"})");

  // With the defaults the model and the polish run: a different signal within the ceiling.
  auto full = ce.run(R"({"sourceId":")" + id + R"("})", 6);
  ASSERT_TRUE(full.ok) << full.text;
  media::SourcePtr polished = ce.registry->get_source(json::Value::parse(full.text)["id"]);
  ASSERT_TRUE(polished);
  ASSERT_EQ(polished->frames(), expect.size());
  float peak = 0;
  for (float s : polished->samples()) peak = std::max(peak, std::fabs(s));
  EXPECT_LE(peak, kPolishCeiling);
}

TEST(AiEnhance, ShortAndEmptySourcesAndTheirProgress) {
  CommandEnv ce;
  std::string short_id = ce.add(std::vector<float>(1000, 0.01f), 1, 48000);
  auto s = ce.run(R"({"sourceId":")" + short_id + R"("})", 1);
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(ce.tc.shell->channel(1),
            std::vector<std::string>{R"({"progress":100.0,"stage":"enhance"})"});
  EXPECT_EQ(json::Value::parse(s.text)["durationSec"].get<double>(), 1000 / 48000.0);

  std::string empty_id = ce.add({}, 2, 44100);
  auto e = ce.run(R"({"sourceId":")" + empty_id + R"("})", 2);
  ASSERT_TRUE(e.ok) << e.text;
  EXPECT_TRUE(ce.tc.shell->channel(2).empty());
  auto v = json::Value::parse(e.text);
  EXPECT_EQ(v["durationSec"].get<double>(), 0.0);
  EXPECT_EQ(ce.registry->get_source(v["id"])->frames(), 0u);
}

TEST(AiEnhance, FailuresAnswerTheirTextsAndLeaveNothingBehind) {
  CommandEnv ce;
  auto missing = ce.run(R"({"sourceId":"src-0-0"})");
  EXPECT_EQ(missing.text, "err.sourceNotFound");
  auto bad = ce.run(R"({"attenLimDb":3})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text.rfind("invalid args `req` for command `ai_enhance`", 0), 0u) << bad.text;

  std::string id = ce.add(std::vector<float>(48000, 0.01f), 1, 48000);
  ASSERT_TRUE(cancel_job(ce.app->cancelled_jobs, "job-7").ok());
  size_t before = ce.registry->size();
  auto c = ce.run(R"({"sourceId":")" + id + R"(","jobId":"job-7"})");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.text, "cancelled");
  EXPECT_EQ(ce.registry->size(), before);
  EXPECT_TRUE(ce.source_files().empty());
  EXPECT_FALSE(is_job_cancelled(ce.app->cancelled_jobs, std::string("job-7")));
}

}  // namespace
}  // namespace morvane::df_enhance
