// Mastering judged by references nobody here wrote: the loudness reached over a table of targets
// as libebur128 itself reads it, and the spectrum of a mastered M4A decoded by FFmpeg against the
// WAV master of the same mix. Seconds each when optimised, so with the integration tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "export/fixtures.hpp"
#include "master/master.hpp"
#include "support/dynamic_music.hpp"
#include "support/ebur128_reading.hpp"

namespace morvane::master {
namespace {

using exporter::test::decode_f32;
using exporter::test::quoted;
using exporter::test::TempDir;

// The loudness reached never falls as the target rises, and the gain stays within the rule's
// [-24, +9] dB: the same music at its own level (the limiter takes more and more) and 6 dB
// quieter (the +9 dB of the rule ends within the table).
TEST(MasterTargets, LoudnessReachedNeverFallsAsTheTargetRises) {
  constexpr uint32_t rate = 48000;
  const std::vector<float> music = morvane::testing::dynamic_music(rate, 10.0);
  for (float level_db : {0.0f, -6.0f}) {
    std::vector<float> mix = music;
    for (float& x : mix) x *= std::pow(10.0f, level_db / 20.0f);
    const double mix_lufs = morvane::testing::libebur128_figures(mix, 2, rate).lufs;
    std::printf("mix at %.2f LUFS (libebur128)\n  target  reached  gainDb  true peak\n", mix_lufs);
    double last = -INFINITY;
    bool stopped = false;
    for (int step = 0; step <= 12; ++step) {
      const float target = -14.0f + 0.5f * static_cast<float>(step);
      SCOPED_TRACE("mix " + std::to_string(mix_lufs) + " LUFS, target " + std::to_string(target));
      std::vector<float> x = mix;
      auto r = master_chain(
          x, 2, rate, {.target_lufs = target}, [](float) {}, [] { return false; });
      ASSERT_TRUE(r.ok()) << r.error();
      const auto [lufs, tp] = morvane::testing::libebur128_figures(x, 2, rate);
      std::printf("  %6.1f  %7.2f  %6.2f  %6.2f\n", target, lufs, r->gain_db, tp);
      EXPECT_GE(lufs, last);
      last = lufs;
      EXPECT_LE(r->gain_db, 9.0f);
      EXPECT_GE(r->gain_db, -24.0f);
      EXPECT_LE(tp, -1.0 + 0.05);
      // The answer says the loudness reached, on the target or not.
      EXPECT_NEAR(r->lufs_after, lufs, 0.1);
      if (std::fabs(lufs - target) > 0.5) stopped = true;
      if (!stopped) {
        EXPECT_NEAR(lufs, target, 0.5);
      }
    }
    // The quieter mix meets the top of the rule within the table.
    if (level_db < 0.0f) {
      EXPECT_TRUE(stopped);
    }
  }
}

// ---- A mastered M4A against its WAV master ----

void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * std::numbers::pi / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1.0;
      for (size_t k = 0; k < len / 2; ++k, wk *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Power in dB of each 1 kHz band [k, k + 1) kHz below `top_hz`: Hann windows of 8192 frames,
// half overlapping, both channels.
std::vector<double> band_levels(const std::vector<float>& stereo, uint32_t rate, double top_hz) {
  constexpr size_t kSize = 8192;
  const size_t bands = static_cast<size_t>(top_hz / 1000.0);
  std::vector<double> power(bands, 0.0);
  std::vector<std::complex<double>> a(kSize);
  const size_t frames = stereo.size() / 2;
  for (size_t start = 0; start + kSize <= frames; start += kSize / 2) {
    for (int c = 0; c < 2; ++c) {
      for (size_t i = 0; i < kSize; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / kSize);
        a[i] = hann * stereo[2 * (start + i) + c];
      }
      fft(a);
      for (size_t k = 1; k < kSize / 2; ++k) {
        const size_t band = static_cast<size_t>(double(k) * rate / kSize / 1000.0);
        if (band < bands) power[band] += std::norm(a[k]);
      }
    }
  }
  for (double& p : power) p = 10.0 * std::log10(std::max(p, 1e-30));
  return power;
}

// FFmpeg's AAC encoder's own low-pass for a stereo bit rate (libavcodec's cutoff_from_bitrate).
double ffmpeg_aac_cutoff(uint32_t rate, uint32_t kbps) {
  const double per_channel = kbps * 1000.0 / 2.0;
  return std::min({std::max(per_channel / 5.0, per_channel * 15.0 / 32.0 - 5500.0),
                   3000.0 + per_channel / 4.0, 12000.0 + per_channel / 16.0, 22000.0, rate / 2.0});
}

TEST(MasterBands, AMasteredM4aKeepsEveryBandBelowTheEncodersCutoff) {
  TempDir dir;
  CommandTable table;
  register_commands(table);  // puts the mastering chain in place for the export
  struct Case {
    uint32_t rate;
    uint32_t kbps;
  };
  for (const Case c : {Case{48000, 96}, Case{48000, 128}, Case{44100, 192}}) {
    const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.kbps);
    SCOPED_TRACE(name);
    const std::vector<float> music = morvane::testing::dynamic_music(c.rate, 12.0);
    std::vector<double> levels[3];
    for (int lossy = 0; lossy < 2; ++lossy) {
      exporter::ExportRequest req;
      req.format = lossy ? "M4A" : "WAV";
      req.sample_rate = c.rate;
      req.bitrate = c.kbps;
      req.target_lufs = -14.0f;
      req.master = true;
      req.path = dir / (name + (lossy ? ".m4a" : ".wav"));
      exporter::test::Recorder rec;
      auto r =
          exporter::run_export_job(req, exporter::test::graph_of(music, c.rate), 1.0f, rec.hooks());
      ASSERT_TRUE(r.ok()) << r.error();
      const std::vector<float> decoded = decode_f32(req.path);
      levels[lossy] = band_levels(decoded, c.rate, ffmpeg_aac_cutoff(c.rate, c.kbps));
      // Both files land on the target as well.
      EXPECT_NEAR(morvane::testing::libebur128_figures(decoded, 2, c.rate).lufs, -14.0, 0.5)
          << req.format;
    }
    // FFmpeg's own AAC of the WAV master, for the table.
    const std::string wav = dir / (name + ".wav"), ref = dir / (name + "-ffmpeg.m4a");
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + quoted(wav) + " -c:a aac -b:a " +
                           std::to_string(c.kbps) + "k " + quoted(ref))
                              .c_str()),
              0);
    levels[2] = band_levels(decode_f32(ref), c.rate, ffmpeg_aac_cutoff(c.rate, c.kbps));
    std::printf(
        "%u Hz, %u kbit/s (encoder cut-off %.0f Hz)\n  band kHz   WAV dB   M4A dB   diff   "
        "FFmpeg's AAC of the WAV\n",
        c.rate, c.kbps, ffmpeg_aac_cutoff(c.rate, c.kbps));
    ASSERT_FALSE(levels[0].empty());
    for (size_t b = 0; b < levels[0].size(); ++b) {
      const double diff = levels[1][b] - levels[0][b];
      std::printf("  %2zu-%-2zu     %6.2f   %6.2f   %+5.2f   %+5.2f\n", b, b + 1, levels[0][b],
                  levels[1][b], diff, levels[2][b] - levels[0][b]);
      EXPECT_NEAR(diff, 0.0, 1.0) << "band " << b << " kHz";
    }
  }
}

}  // namespace
}  // namespace morvane::master
