// A mono clip reads the loudness it plays at: the mixer sends its one channel to both sides, so
// it measures as its dual-mono stereo copy does, and as libebur128 reads the rendered mix of
// either.
#include <gtest/gtest.h>

#include <vector>

#include "engine/mixer.hpp"
#include "export/fixtures.hpp"
#include "media/loudness.hpp"
#include "support/ebur128_reading.hpp"

namespace morvane::exporter::test {
namespace {

// The mix of a graph holding `source` as one clip from 0, rendered offline.
std::vector<float> render(const media::SourcePtr& source) {
  engine::EngineGraph g;
  engine::GraphTrack t;
  engine::GraphClip c;
  c.source = source;
  c.key = 3;
  c.dur = static_cast<double>(source->frames()) / source->sample_rate();
  t.clips.push_back(c);
  g.tracks.push_back(t);
  g.end_sec = c.dur;
  engine::MixerState st(2, static_cast<float>(source->sample_rate()));
  engine::resync_mixer(st, g);
  std::vector<float> out(2 * source->frames());
  for (size_t at = 0; at < source->frames(); at += 8192) {
    const size_t n = std::min<size_t>(8192, source->frames() - at);
    engine::render_offline(st, g, std::span<float>(out).subspan(2 * at, 2 * n),
                           static_cast<double>(at) / source->sample_rate(), 1.0f);
  }
  return out;
}

TEST(MonoLoudness, MonoClipMeasuresAsItsDualMonoCopyAndAsItsMix) {
  // A 1 kHz tone at 0.1 and a stretch of pink noise: mono, and each copied to both sides.
  std::vector<float> tone(5 * kRate), noise;
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate));
  const std::vector<float> pink = pink_noise(5.0);
  for (size_t i = 0; i < pink.size(); i += 2) noise.push_back(pink[i]);
  for (const std::vector<float>& mono : {tone, noise}) {
    std::vector<float> stereo;
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    auto m = media::Source::owned(mono, 1, mono.size(), kRate);
    auto s = media::Source::owned(stereo, 2, mono.size(), kRate);
    const double dur = static_cast<double>(mono.size()) / kRate;
    const auto lm = media::clip_loudness(*m, 0.0, dur);
    const auto ls = media::clip_loudness(*s, 0.0, dur);
    ASSERT_TRUE(lm && ls);
    EXPECT_NEAR(*lm, *ls, 0.1);
    const double mix_m = morvane::testing::libebur128_figures(render(m), 2, kRate).lufs;
    const double mix_s = morvane::testing::libebur128_figures(render(s), 2, kRate).lufs;
    EXPECT_NEAR(*lm, mix_m, 0.1);
    EXPECT_NEAR(*ls, mix_s, 0.1);
  }
  // The tone of the example: -19.99 LUFS as it plays (it read -23.00).
  EXPECT_NEAR(*media::clip_loudness(*media::Source::owned(tone, 1, tone.size(), kRate), 0, 5),
              -19.99, 0.05);
}

}  // namespace
}  // namespace morvane::exporter::test
