// The export limiter, the true peak of a buffer and the band level.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/biquad.hpp"
#include "tp_limiter/tp_limiter.hpp"

using namespace morvane::tp_limiter;

namespace {

constexpr float kCeiling = 0.8912509f;

std::vector<float> stereo_sine(double freq, double amp, uint32_t rate, size_t frames) {
  std::vector<float> s(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(
        amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    s[2 * i] = s[2 * i + 1] = v;
  }
  return s;
}

}  // namespace

TEST(ExportLimiter, StartsWithTheCeilingAndTheTimeConstants) {
  ExportLimiter s = new_export_limiter(48000);
  EXPECT_EQ(s.ceiling, kCeiling);
  EXPECT_EQ(s.envelope, 0.0f);
  EXPECT_EQ(s.attack, 1.0f - std::exp(-1.0f / (0.001f * 48000.0f)));
  EXPECT_EQ(s.release, 1.0f - std::exp(-1.0f / (0.08f * 48000.0f)));
}

TEST(ExportLimiter, ShapesBlocksAsTheEnvelopeAllows) {
  const uint32_t rate = 48000;
  {  // constant 0.5 stays as it is: the envelope rises towards 0.5, below the ceiling
    ExportLimiter s = new_export_limiter(rate);
    std::vector<float> x(2000, 0.5f);
    export_limiter_process(s, x.data(), x.size());
    for (float v : x) ASSERT_EQ(v, 0.5f);
    EXPECT_LT(s.envelope, 0.5f + 1e-6f);
  }
  {  // a lone full-scale sample after silence is clamped before the envelope has risen
    ExportLimiter s = new_export_limiter(rate);
    std::vector<float> x(200, 0.0f);
    x[100] = 1.0f;
    export_limiter_process(s, x.data(), x.size());
    EXPECT_EQ(x[100], kCeiling);
    EXPECT_EQ(x[101], 0.0f);
  }
  {  // constant full scale comes out at the ceiling throughout
    ExportLimiter s = new_export_limiter(rate);
    std::vector<float> x(9600, -1.0f);
    export_limiter_process(s, x.data(), x.size());
    for (float v : x) ASSERT_EQ(v, -kCeiling);
  }
  {  // 0.5 after 10 ms of full scale is reduced: the envelope is still above the ceiling
    ExportLimiter s = new_export_limiter(rate);
    std::vector<float> x(2 * 480, 1.0f);
    x.push_back(0.5f);
    x.push_back(0.5f);
    export_limiter_process(s, x.data(), x.size());
    EXPECT_LT(x.back(), 0.5f);
    EXPECT_GT(x.back(), 0.4f);
  }
  {  // an odd count leaves the last sample untouched
    ExportLimiter s = new_export_limiter(rate);
    std::vector<float> x = {1.0f, 1.0f, 1.0f};
    export_limiter_process(s, x.data(), x.size());
    EXPECT_EQ(x[0], kCeiling);
    EXPECT_EQ(x[2], 1.0f);
  }
}

TEST(ExportLimiter, CarriesItsEnvelopeAcrossBlocks) {
  std::vector<float> x = stereo_sine(220.0, 1.4, 44100, 5000);
  std::vector<float> once = x, halves = x;
  ExportLimiter a = new_export_limiter(44100), b = new_export_limiter(44100);
  export_limiter_process(a, once.data(), once.size());
  export_limiter_process(b, halves.data(), 2 * 1234);
  export_limiter_process(b, halves.data() + 2 * 1234, halves.size() - 2 * 1234);
  EXPECT_EQ(once, halves);
  for (float v : once) ASSERT_LE(std::fabs(v), kCeiling);
}

TEST(TruePeakDb, ReadsSilenceSinesAndInterSamplePeaks) {
  std::vector<float> empty;
  EXPECT_EQ(*true_peak_db(empty.data(), 0, 2, 48000), -70.0f);
  std::vector<float> quiet(2 * 4800, 0.0f);
  EXPECT_EQ(*true_peak_db(quiet.data(), quiet.size(), 2, 0), -70.0f);
  EXPECT_NEAR(*true_peak_db(quiet.data(), quiet.size(), 2, 48000), -180.0f, 1e-3);

  std::vector<float> sine = stereo_sine(997.0, 1.0, 48000, 48000);
  EXPECT_NEAR(*true_peak_db(sine.data(), sine.size(), 2, 48000), 0.0f, 0.1f);

  // +1, +1, -1, -1: a quarter-rate sine sampled 45 degrees away from its peaks (+3 dBTP).
  std::vector<float> quarter(48000);
  for (size_t i = 0; i < quarter.size(); ++i) quarter[i] = (i / 2) % 2 == 0 ? 1.0f : -1.0f;
  const float tp = *true_peak_db(quarter.data(), quarter.size(), 1, 48000);
  EXPECT_GT(tp, 2.6f);
  EXPECT_LT(tp, 3.2f);
}

// A meter that cannot be made for the buffer (a rate or a channel count libebur128 does not
// take) answers its error, never a reading of silence.
TEST(TruePeakDb, AMeterThatCannotBeMadeIsAnErrorNotSilence) {
  std::vector<float> sine = stereo_sine(997.0, 1.0, 48000, 4800);
  for (auto [channels, rate] : {std::pair{2u, 8u}, {65u, 48000u}}) {
    auto db = true_peak_db(sine.data(), sine.size() / 130 * 130, channels, rate);
    ASSERT_FALSE(db.ok()) << channels << " channels at " << rate << " Hz read " << *db;
    EXPECT_NE(db.error().find("loudness meter"), std::string::npos) << db.error();
    EXPECT_FALSE(meter_true_peak(sine.data(), 4, channels, rate).ok());
    std::vector<float> kept = sine;
    EXPECT_FALSE(true_peak_trim(kept, channels, rate, -1.0f).ok());
    EXPECT_EQ(kept, sine);
  }
}

TEST(TruePeakDb, ReadsTheInterSamplePeakOfTones) {
  // Tones up to 18 kHz at 44.1 and 48 kHz: the reading is the tone's amplitude (-3.1 dB) or,
  // between the four positions per sample, at most cos(pi f / 4 rate) below it; the meter's
  // interpolator may read up to 0.2 dB over it near Nyquist.
  for (auto [hz, rate] : {std::pair{11000.0, 48000u}, {18000.0, 48000u}, {15000.0, 44100u}}) {
    std::vector<float> x(20000);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(0.7 * std::sin(2.0 * std::numbers::pi * hz * i / rate + 0.3));
    const double amp = 20.0 * std::log10(0.7);
    const float tp = *true_peak_db(x.data(), x.size(), 1, rate);
    EXPECT_LE(tp, amp + 0.2) << hz;
    EXPECT_GE(tp, amp + 20.0 * std::log10(std::cos(std::numbers::pi * hz / (4.0 * rate))) - 0.02)
        << hz;
  }
}

TEST(TruePeakDb, ALongBufferReadInPiecesReadsAsOneMeterDoes) {
  // Long enough for several pieces; the loudest inter-sample peak sits right at a piece's
  // first frame, where a meter without the frames before it would read the cut.
  const size_t frames = 9'000'000;
  std::vector<float> x(frames);
  std::mt19937 rng(2);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  for (float& v : x) v = nd(rng);
  const size_t at = frames / 2;
  for (size_t i = at - 8; i < at + 8; ++i) x[i] = (i / 2) % 2 == 0 ? 0.6f : -0.6f;
  ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_TRUE_PEAK);
  ASSERT_NE(st, nullptr);
  ebur128_add_frames_float(st, x.data(), frames);
  double whole = 0.0;
  ebur128_true_peak(st, 0, &whole);
  ebur128_destroy(&st);
  for (size_t threads : {1u, 3u, 4u})
    EXPECT_EQ(*meter_true_peak(x.data(), frames, 1, 48000, threads), whole) << threads;
  EXPECT_GT(whole, 0.8);  // the quarter-rate burst, +3 dB over its samples
}

TEST(BandLevelDb, MeasuresOneBand) {
  const uint32_t rate = 48000;
  std::vector<float> sine = stereo_sine(1000.0, 1.0, rate, rate);
  EXPECT_NEAR(band_level_db(sine, 2, 0, 0, rate, 100.0f, 10000.0f), -180.0f, 1e-3);
  const float in_band = band_level_db(sine, 2, 0, rate, rate, 100.0f, 10000.0f);
  EXPECT_LT(in_band, -3.0103f);
  EXPECT_GT(in_band, -3.3f);
  EXPECT_LT(band_level_db(sine, 2, 0, rate, rate, 9000.0f, 16000.0f), -30.0f);

  // The channel count does not matter when the channels carry the same signal.
  std::vector<float> mono(rate), quad(4 * rate);
  for (size_t i = 0; i < rate; ++i) {
    mono[i] = sine[2 * i];
    for (int k = 0; k < 4; ++k) quad[4 * i + k] = sine[2 * i];
  }
  EXPECT_EQ(band_level_db(mono, 1, 0, rate, rate, 100.0f, 10000.0f), in_band);
  EXPECT_EQ(band_level_db(quad, 4, 0, rate, rate, 100.0f, 10000.0f), in_band);

  // Corners beyond 0.4999 of the rate, or below 0 Hz, are taken at those bounds.
  EXPECT_EQ(band_level_db(sine, 2, 0, rate, rate, -50.0f, 30000.0f),
            band_level_db(sine, 2, 0, rate, rate, 0.0f, 0.4999f * rate));
}

TEST(Ebur128Meter, NamesTheFailedStep) {
  auto bad = Ebur128Meter::create(2, 0, Ebur128Meter::kIntegrated);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "loudness meter: create failed (2 channels at 0 Hz)");
  auto m = Ebur128Meter::create(2, 48000, Ebur128Meter::kIntegrated);
  ASSERT_TRUE(m.ok());
  auto tp = m->true_peak(0);
  ASSERT_FALSE(tp.ok());
  EXPECT_EQ(tp.error(), "loudness meter: true peak query: measurement not enabled");
  // Silence has no loudness at all.
  std::vector<float> quiet(2 * 48000, 0.0f);
  ASSERT_TRUE(m->add(quiet.data(), 48000).ok());
  auto i = m->integrated();
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(std::isinf(*i) && *i < 0);
}
