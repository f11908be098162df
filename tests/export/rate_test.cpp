// Sources at other rates than the mix: tones from 1 to 20 kHz at 44.1, 48 and 96 kHz, exported at
// 44.1 and 48 kHz (the written file decoded by FFmpeg) and played by the live mixer at those
// rates, stay one clean tone at their level; interpolating between source samples would leave
// images and aliases 14 to 77 dB down and lose 1.6 dB at 15 kHz.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"
#include "export/fixtures.hpp"
#include "media/rate_convert.hpp"
#include "support/tone_fit.hpp"

namespace morvane::exporter::test {
namespace {

constexpr double kAmp = 0.5;
constexpr double kSeconds = 0.5;

// A stereo tone (left = right) at `rate` as a one-clip graph.
engine::EngineGraph tone_graph(double hz, uint32_t rate) {
  const size_t n = static_cast<size_t>(kSeconds * rate);
  std::vector<float> s(2 * n);
  for (size_t i = 0; i < n; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<float>(
        kAmp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return graph_of(std::move(s), rate);
}

// Both channels judged away from the clip's ends (where the tone starts and stops).
void expect_clean(const std::vector<float>& lr, double hz, uint32_t rate, const std::string& what) {
  const size_t margin = 2 * static_cast<size_t>(0.05 * rate);
  ASSERT_GT(lr.size(), 4 * margin) << what;
  for (size_t ch = 0; ch < 2; ++ch) {
    const auto f = morvane::testing::fit_tone(lr, hz, rate, margin + ch, lr.size() - margin, 2);
    EXPECT_NEAR(20.0 * std::log10(f.amplitude / kAmp), 0.0, 0.1) << what;
    EXPECT_LE(f.residual_dbc, -100.0) << what;
  }
}

const uint32_t kSourceRates[] = {44100, 48000, 96000};
const uint32_t kMixRates[] = {44100, 48000};
const double kTones[] = {1000.0, 10000.0, 15000.0, 19000.0, 20000.0};

TEST(RateConversion, ExportedTonesStayCleanAtTheirLevel) {
  TempDir dir;
  for (uint32_t src_rate : kSourceRates)
    for (uint32_t rate : kMixRates)
      for (double hz : kTones) {
        const std::string what = std::to_string(src_rate) + " Hz source, " +
                                 std::to_string(rate) + " Hz file, " + std::to_string(hz) + " Hz";
        ExportRequest req;
        req.format = "WAV";
        req.sample_rate = rate;
        req.bit_depth = 32;
        req.path = dir / "tone.wav";
        Recorder rec;
        auto r = run_export_job(req, tone_graph(hz, src_rate), 1.0f, rec.hooks(), 1);
        ASSERT_TRUE(r.ok()) << r.error() << " " << what;
        const std::string bytes = read_bytes(req.path);
        const size_t fmt = bytes.find("fmt ");
        ASSERT_TRUE(fmt != std::string::npos && fmt + 16 <= bytes.size()) << what;
        uint32_t file_rate = 0;
        std::memcpy(&file_rate, bytes.data() + fmt + 12, 4);  // the fmt chunk's rate
        EXPECT_EQ(file_rate, rate) << what;
        expect_clean(decode_f32(req.path), hz, rate, what);
      }
}

TEST(RateConversion, LiveMixPlaysTonesCleanOnceConverted) {
  for (uint32_t src_rate : kSourceRates)
    for (uint32_t rate : kMixRates)
      for (double hz : kTones) {
        const std::string what = std::to_string(src_rate) + " Hz source, " +
                                 std::to_string(rate) + " Hz mix, " + std::to_string(hz) + " Hz";
        engine::EngineGraph g = tone_graph(hz, src_rate);
        engine::convert_sources_for_mix(g, rate);
        const auto& slot = g.tracks[0].clips[0].at_mix_rate;
        if (src_rate == rate) {
          EXPECT_FALSE(slot) << what;
        } else {
          ASSERT_TRUE(slot) << what;
          ASSERT_TRUE(slot->wait(20000)) << what;
          ASSERT_TRUE(slot->ready()) << what;
          EXPECT_EQ(slot->ready()->sample_rate(), rate);
        }
        // The render callback's way: small real-time blocks.
        engine::MixerState st(2, static_cast<float>(rate));
        engine::resync_mixer(st, g);
        engine::reserve_block_scratch(st, 256);
        const size_t frames = static_cast<size_t>(kSeconds * rate);
        std::vector<float> out(2 * frames);
        for (size_t at = 0; at < frames; at += 256) {
          const size_t n = std::min<size_t>(256, frames - at);
          engine::mix_block(st, g, std::span<float>(out).subspan(2 * at, 2 * n), true, {},
                            static_cast<double>(at) / rate, 1.0f);
        }
        expect_clean(out, hz, rate, what);
      }
}

// The progress messages a job sent: the first ones name the conversion and rise through its
// share, the rest never fall below it, and the job ends at 100.
void expect_conversion_progress(const std::vector<std::pair<std::string, float>>& m,
                                const std::string& what) {
  ASSERT_FALSE(m.empty()) << what;
  size_t converting = 0;
  while (converting < m.size() && m[converting].first == "convert") ++converting;
  ASSERT_GE(converting, 3u) << what;  // a start, some pieces, the end
  EXPECT_EQ(m.front().second, 0.0f) << what;
  EXPECT_GT(m[converting / 2].second, 0.0f) << what;
  EXPECT_LT(m[converting / 2].second, kConvertShare) << what;
  EXPECT_EQ(m[converting - 1].second, kConvertShare) << what;
  for (size_t i = 1; i < m.size(); ++i) {
    EXPECT_GE(m[i].second, m[i - 1].second) << what << " message " << i;
    EXPECT_LE(m[i].second, 100.0f) << what;
  }
  for (size_t i = converting; i < m.size(); ++i) EXPECT_NE(m[i].first, "convert") << what;
  EXPECT_EQ(m.back().second, 100.0f) << what;
}

TEST(RateConversion, ExportAndStemsProgressRisesWhileSourcesConvert) {
  // Several converter pieces of a 44.1 kHz source, written at 48 kHz.
  TempDir dir;
  engine::EngineGraph g = tone_graph(1000.0, 44100);
  engine::EngineGraph longer = graph_of(std::vector<float>(2 * 44100 * 4, 0.1f), 44100);
  g.tracks.push_back(longer.tracks[0]);
  g.end_sec = longer.end_sec;
  {
    ExportRequest req;
    req.format = "WAV";
    req.sample_rate = 48000;
    req.bit_depth = 24;
    req.target_lufs = -20.0f;
    req.path = dir / "mix.wav";
    Recorder rec;
    auto r = run_export_job(req, g, 1.0f, rec.hooks(), 2);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_conversion_progress(rec.messages, "export");
    // A source already at the file's rate converts nothing and starts with the render.
    Recorder plain;
    req.sample_rate = 44100;
    ASSERT_TRUE(run_export_job(req, g, 1.0f, plain.hooks(), 2).ok());
    for (const auto& [stage, p] : plain.messages) EXPECT_NE(stage, "convert");
    EXPECT_EQ(plain.messages.front(), std::make_pair(std::string("render"), 0.0f));
  }
  {
    StemsRequest req;
    req.dir = dir.path.string();
    req.names = {"a", "b"};
    req.base = "S";
    req.bit_depth = 24;
    req.sample_rate = 48000;
    Recorder rec;
    ASSERT_TRUE(export_stems_job(req, g, rec.hooks(), 2).ok());
    expect_conversion_progress(rec.messages, "stems");
  }
  // A cancellation during the conversion ends the job with "cancelled".
  ExportRequest req;
  req.format = "WAV";
  req.sample_rate = 48000;
  req.path = dir / "never.wav";
  Recorder rec;
  rec.cancel_when = [&rec] { return !rec.messages.empty() && rec.messages.back().second > 0.0f; };
  auto r = run_export_job(req, g, 1.0f, rec.hooks(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_FALSE(fs::exists(req.path));
}

TEST(RateConversion, AnOutputAtANewRateGetsItsConversions) {
  engine::EngineShared engine;
  engine::EngineGraph g = tone_graph(1000.0, 44100);
  engine::convert_sources_for_mix(g, 48000);
  engine.publish_graph(std::make_unique<engine::EngineGraph>(std::move(g)));
  const engine::GraphPtr before = engine.load_graph();
  engine::convert_published_sources_for_mix(engine, 96000);
  const engine::GraphPtr after = engine.load_graph();
  ASSERT_NE(after, before);
  ASSERT_TRUE(after->tracks[0].clips[0].at_mix_rate);
  EXPECT_EQ(after->tracks[0].clips[0].at_mix_rate->rate(), 96000u);
  EXPECT_EQ(after->tracks[0].clips[0].source, before->tracks[0].clips[0].source);
  // At the source's own rate nothing is converted.
  engine::convert_published_sources_for_mix(engine, 44100);
  EXPECT_FALSE(engine.load_graph()->tracks[0].clips[0].at_mix_rate);
  // A graph the page published meanwhile is not replaced by a copy of an older one.
  const engine::GraphPtr stale = engine.load_graph();
  engine.publish_graph(std::make_unique<engine::EngineGraph>(tone_graph(500.0, 48000)));
  EXPECT_FALSE(engine.replace_graph_if(stale, std::make_unique<engine::EngineGraph>(*stale)));
  EXPECT_EQ(engine.load_graph()->tracks[0].clips[0].source->sample_rate(), 48000u);
}

TEST(RateConversion, ConversionStopsWhenNothingPlaysTheSource) {
  // An hour-long source at another rate whose graph goes away at once: the background
  // conversion ends early instead of running to the end.
  const size_t n = 3600u * 44100u / 8;  // frames (mono, 7.5 minutes)
  auto src = media::Source::owned(std::vector<float>(n, 0.25f), 1, n, 44100);
  auto slot = media::rate_slot(src, 48000);
  ASSERT_TRUE(slot);
  std::weak_ptr<const media::RateSlot> weak = slot;
  slot.reset();
  EXPECT_TRUE(weak.expired());
  for (int i = 0; i < 2000 && media::rate_conversions_running() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(media::rate_conversions_running(), 0u);
  // Asked again, the slot is a new one and converts.
  auto again = media::rate_slot(src, 48000);
  ASSERT_TRUE(again && again->wait(60000) && again->ready());
  EXPECT_EQ(again->ready()->frames(), n * 48000u / 44100u);
  EXPECT_NEAR(again->ready()->samples()[n / 2], 0.25f, 1e-5f);
}

}  // namespace
}  // namespace morvane::exporter::test
