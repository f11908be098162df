// The speech-enhancement engine with the shipped model: reference values of a run on two tones
// (computed with an independent NumPy implementation of the networks and the signal chain), the
// band layout, and the engine's refusals.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <numbers>

#include "df_enhance/model_archive.hpp"
#include "df_enhance/speech_enhancer.hpp"

namespace morvane::df_enhance {
namespace {

// Drives the speech engine through its public calls: it opens an engine, feeds it hops of 480
// samples per channel, and compares the output and the reported SNR with recorded numbers. The two
// tones made here feed both the reference run and the channel test, and the recorded values hold
// only for this exact signal. The refusal tests hand over malformed hops, parameters and archives
// and compare the error texts, using archives that make_archive packs in memory.
std::vector<float> tones(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / 48000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                              0.05 * std::sin(2 * std::numbers::pi * 3000 * t + 1.0));
  }
  return x;
}

TEST(SpeechEnhancer, ReproducesTheReferenceRunOnTones) {
  SpeechModelParams p;
  p.min_snr_db = -15;  // no gating: every hop runs both decoders
  p.max_snr_db = 35;
  p.max_snr_deep_filter_db = 35;
  auto e = SpeechEnhancer::open(p);
  ASSERT_TRUE(e.ok()) << e.error();
  SpeechEnhancer& en = **e;
  EXPECT_EQ(en.hop_size(), 480u);
  EXPECT_EQ(en.window_size(), 960u);
  EXPECT_EQ(en.lookahead(), 2u);
  EXPECT_EQ(en.sample_rate(), 48000);

  auto x = tones(48000);
  // The zeros push the tail out of the engine, whose output lags by 1440 samples: 480 of window
  // overlap plus 2 lookahead hops of 480. The total of 49920 is exactly 104 hops, which matters
  // because the loop below takes full 480-sample spans without clamping the last one.
  x.resize(48000 + 1440 + 480, 0.0f);
  std::vector<float> y(x.size());
  const float lsnr[20] = {-2.82226f, 2.9325f,   3.37052f,  4.98991f,   14.21677f,
                          16.3554f,  12.28079f, 21.19501f, 17.56293f,  13.15571f,
                          9.23172f,  2.22922f,  3.49849f,  -1.6981f,   -6.391f,
                          -9.6528f,  -12.03481f, -12.40688f, -13.23938f, -13.83201f};
  for (size_t h = 0; h * 480 < x.size(); ++h) {
    auto s = en.process({x.data() + h * 480, 480}, {y.data() + h * 480, 480});
    ASSERT_TRUE(s.ok()) << s.error();
    // The first 20 hops follow the start-up curve value by value. Hops 90 to 99 cover samples
    // 43200 to 47999, still inside the tones, where the estimate has settled just above the -15 dB
    // minimum.
    if (h < 20) {
      EXPECT_NEAR(en.last_lsnr(), lsnr[h], 2e-3) << "hop " << h;
    } else if (h >= 90 && h < 100) {
      EXPECT_NEAR(en.last_lsnr(), -14.9993, 1e-3) << "hop " << h;
    }
  }
  const float head[10] = {0.01748f, 0.02382f, 0.02982f, 0.03512f, 0.03976f,
                          0.04384f, 0.04742f, 0.05105f, 0.05513f, 0.05997f};
  // Index 1440 is where the first input sample comes out, so a change in the delay shows up here
  // as wrong values.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(y[1440 + i], head[i], 1e-4) << i;
  for (int i = 24000; i < 24010; ++i) EXPECT_NEAR(y[i], 1e-4, 5e-5) << i;
  double sum = 0;
  // The sum skips the 1440 samples of delay and is kept in double, so that rounding over 46560
  // squares stays far below the 2e-5 tolerance.
  for (size_t i = 1440; i < 48000; ++i) sum += double(y[i]) * y[i];
  EXPECT_NEAR(std::sqrt(sum / (48000 - 1440)), 0.020804, 2e-5);
}

// Channels processed together keep their own state: each comes out as it would alone.
TEST(SpeechEnhancer, ChannelsAreIndependent) {
  SpeechModelParams two;
  two.channels = 2;
  auto both = SpeechEnhancer::open(two);
  auto one = SpeechEnhancer::open({});
  ASSERT_TRUE(both.ok() && one.ok());
  EXPECT_EQ((*both)->channels(), 2u);
  auto left = tones(480 * 20);
  // Channels lie one after the other, not interleaved: samples 0 to 479 are the left hop and 480
  // to 959 the right.
  std::vector<float> in(960), out(960), alone(480);
  for (size_t h = 0; h < 20; ++h) {
    std::copy_n(left.begin() + h * 480, 480, in.begin());
    std::fill(in.begin() + 480, in.end(), 0.0f);  // silence on the right
    ASSERT_TRUE((*both)->process(in, out).ok());
    // The mono engine has to get the same left hop on the same turn, because its result depends on
    // the hops before it.
    ASSERT_TRUE((*one)->process({in.data(), 480}, alone).ok());
    for (size_t i = 0; i < 480; ++i) {
      // Equality is exact on purpose: a tolerance would hide a small leak from one channel into
      // the other.
      ASSERT_EQ(out[i], alone[i]) << h << ":" << i;
      ASSERT_EQ(out[480 + i], 0.0f) << h << ":" << i;
    }
  }
}

TEST(SpeechEnhancer, BandsOfTheModel) {
  // The 32 widths add up to 481, the bins of a 960-point real transform (960 / 2 + 1). A bin is
  // 48000 / 960 = 50 Hz wide, so the narrowest bands, held at the minimum of 2 bins, span 100 Hz.
  std::vector<size_t> want = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                              7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
  EXPECT_EQ(erb_band_widths(48000, 960, 32, 2), want);
}

TEST(SpeechEnhancer, RefusesBadHopsAndSamples) {
  auto e = SpeechEnhancer::open({});
  ASSERT_TRUE(e.ok()) << e.error();
  std::vector<float> in(480, 0.1f), out(480);
  std::vector<float> small(479);
  EXPECT_EQ((*e)->process(small, out).error(), "a hop holds 480 samples");
  in[7] = std::nanf("");
  EXPECT_EQ((*e)->process(in, out).error(), "the input holds a sample that is not a finite number");
  // With the sample restored, the same engine must accept the hop: the two refusals before it must
  // not leave it unusable.
  in[7] = 0.1f;
  EXPECT_TRUE((*e)->process(in, out).ok());
  SpeechModelParams none;
  none.channels = 0;
  EXPECT_EQ(SpeechEnhancer::open(none).error(), "channel count out of range");
}

// A gzip-compressed tar archive in memory with the given entries.
std::vector<std::byte> make_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::byte> buf(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, data] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The tar header records the size, so it has to be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the end of the archive, so `used` is final only
  // after this and the buffer may be cut to it only then.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

TEST(SpeechEnhancer, OpenFailsWithTheReasonOfTheArchive) {
  struct Case {
    std::vector<std::byte> archive;
    std::string error;
  };
  // The cases also fix the order of the checks: a missing network is reported before the empty
  // config.ini, and a missing key before the unreadable networks. In the last case the entries sit
  // in different directories and are still found, so only the file name counts.
  std::vector<Case> cases = {
      {{}, "the model archive is empty"},
      {make_archive({{"model/enc.onnx", "x"}, {"model/erb_dec.onnx", "x"}, {"config.ini", ""}}),
       "the model archive has no df_dec.onnx"},
      {make_archive({{"enc.onnx", "x"}, {"erb_dec.onnx", "x"}, {"df_dec.onnx", "x"},
                     {"config.ini", "[df]\nsr = 48000\n"}}),
       "config.ini has no fft_size"},
      {make_archive({{"a/enc.onnx", "x"}, {"b/erb_dec.onnx", "x"}, {"df_dec.onnx", "x"},
                     {"config.ini",
                      "[df]\nsr=48000\nfft_size=960\nhop_size=480\nnb_erb=32\nnb_df=96\n"
                      "df_order=5\ndf_lookahead=2\nmin_nb_erb_freqs=2\nnorm_tau=1\n"
                      "[deepfilternet]\nconv_lookahead=2\n"}}),
       "enc.onnx: not a readable ONNX model"},
  };
  for (const auto& c : cases) {
    auto e = SpeechEnhancer::open_archive(c.archive, {});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), c.error);
  }
  std::vector<std::byte> junk(64, std::byte{0x42});
  auto j = SpeechEnhancer::open_archive(junk, {});
  ASSERT_FALSE(j.ok());
  // Only the start of the text is compared; rfind with position 0 is a prefix test.
  EXPECT_EQ(j.error().rfind("the model archive", 0), 0u) << j.error();
}

}  // namespace
}  // namespace morvane::df_enhance
