// The streaming look-ahead limiter on true peaks, judged by libebur128's true-peak meter.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "support/ebur128_reading.hpp"
#include "support/kick_music.hpp"
#include "tp_limiter/tp_limiter.hpp"

using namespace morvane::tp_limiter;

namespace {

// The whole signal through one limiter in chunks of `chunk` frames, flushed at the end.
std::vector<float> limited(const std::vector<float>& in, uint32_t rate, double ceiling,
                           size_t chunk) {
  LookaheadLimiter lim(rate, ceiling);
  std::vector<float> out;
  std::vector<float> buf(2 * std::max(chunk, lim.latency()));
  const size_t frames = in.size() / 2;
  for (size_t at = 0; at < frames; at += chunk) {
    const size_t n = std::min(chunk, frames - at);
    const size_t w = lim.process(in.data() + 2 * at, n, buf.data());
    out.insert(out.end(), buf.begin(), buf.begin() + 2 * static_cast<std::ptrdiff_t>(w));
  }
  const size_t w = lim.flush(buf.data());
  out.insert(out.end(), buf.begin(), buf.begin() + 2 * static_cast<std::ptrdiff_t>(w));
  return out;
}

}  // namespace

TEST(LookaheadLimiter, HoldsTheTruePeakWithoutClampingAndWhateverTheChunks) {
  for (uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    // The kick-heavy mix 12 dB hotter than its -0.1 dBFS peak, and near-Nyquist tones whose
    // peaks fall between samples.
    std::vector<float> hot = morvane::testing::kick_music(rate, 6.0);
    for (float& x : hot) x *= 4.0f;
    std::vector<float> tones(2 * rate * 2);
    for (size_t i = 0; i < tones.size() / 2; ++i) {
      const double t = static_cast<double>(i) / rate;
      tones[2 * i] = static_cast<float>(0.9 * std::sin(2 * std::numbers::pi * 17000.0 * t + 0.3));
      tones[2 * i + 1] = static_cast<float>(0.9 * std::sin(2 * std::numbers::pi * 11025.0 * t));
    }
    // The ceiling a lossless export gives it: -1 dBTP less the margin for readers that take
    // the top of the band otherwise than its detector.
    const double ceiling = std::pow(10.0, -1.5 / 20.0);
    for (const std::vector<float>* in : {&hot, &tones}) {
      SCOPED_TRACE(in == &hot ? "kick mix" : "tones");
      const std::vector<float> out = limited(*in, rate, ceiling, 8192);
      ASSERT_EQ(out.size(), in->size());
      const auto fig = morvane::testing::libebur128_figures(out, 2, rate);
      EXPECT_LE(fig.true_peak_db, -1.0);
      EXPECT_GT(fig.true_peak_db, -1.8);  // limited to its ceiling, not far below it
      // Chunks of other sizes (one frame, a prime) give the very same samples.
      EXPECT_EQ(limited(*in, rate, ceiling, 1), out);
      EXPECT_EQ(limited(*in, rate, ceiling, 997), out);
    }
    // No clamp: the kick keeps its shape. Where the gain is steady the output is the input
    // scaled, so no run of equal samples (a squared top) appears.
    const std::vector<float> out = limited(hot, rate, ceiling, 4096);
    size_t flat = 0;
    for (size_t i = 2; i < out.size(); i += 2)
      flat += std::fabs(out[i]) > 0.8f && out[i] == out[i - 2];
    EXPECT_EQ(flat, 0u);
  }
}

TEST(LookaheadLimiter, QuietAudioPassesUnchangedAfterItsLatency) {
  const uint32_t rate = 48000;
  std::vector<float> in = morvane::testing::kick_music(rate, 1.0);
  for (float& x : in) x *= 0.25f;  // -12 dBFS peak
  LookaheadLimiter lim(rate, std::pow(10.0, -1.0 / 20.0));
  EXPECT_GT(lim.latency(), 0u);
  const std::vector<float> out = limited(in, rate, std::pow(10.0, -1.0 / 20.0), 512);
  EXPECT_EQ(out, in);
  // Shorter than the latency: every frame still comes out.
  const std::vector<float> tiny(in.begin(), in.begin() + 20);
  EXPECT_EQ(limited(tiny, rate, 0.5, 3), tiny);
}
