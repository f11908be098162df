// Time-stretch: lengths, constants, the short-region and unchanged paths, what a stretched tone
// sounds like, and the command.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "stretch/stretch.hpp"
#include "support/fake_shell.hpp"
#include "support/song_stems.hpp"

namespace fs = std::filesystem;

namespace morvane::stretch {
namespace {

std::vector<float> tone(size_t frames, uint32_t rate, double hz, uint64_t channels = 1) {
  std::vector<float> v(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (uint64_t c = 0; c < channels; ++c)
      v[f * channels + c] =
          static_cast<float>((0.5 - 0.2 * c) * std::sin(2 * std::numbers::pi * hz * f / rate));
  return v;
}

std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& s : v) s = u(rng);
  return v;
}

TEST(Stretch, ConstantsFollowTheRateAndTheRegion) {
  struct Case {
    uint32_t rate;
    uint64_t frames;
    double ratio;
    uint64_t segment, hop;
    double hop_in;
    uint64_t radius;
  };
  for (Case c : {Case{48000, 48000, 1.5, 2048, 512, 512 / 1.5, 400},
                 Case{44100, 44100, 1.0, 2048, 512, 512, 367},
                 Case{22050, 22050, 2.0, 1024, 256, 128, 183},
                 Case{8000, 8000, 0.5, 1024, 256, 512, 96},
                 Case{48000, 500, 1.2, 500, 125, 125 / 1.2, 250}}) {
    StretchParams p = stretch_params(c.rate, c.frames, c.ratio);
    EXPECT_EQ(p.segment, c.segment) << c.rate;
    EXPECT_EQ(p.hop_out, c.hop) << c.rate;
    EXPECT_DOUBLE_EQ(p.hop_in, c.hop_in) << c.rate;
    EXPECT_EQ(p.radius, c.radius) << c.rate;
  }
}

TEST(Stretch, ResultLengthsAndTheFirstFrame) {
  struct Case {
    size_t frames;
    uint32_t rate;
    uint64_t channels;
    double ratio;
    size_t want;
  };
  for (Case c : {Case{48000, 48000, 1, 1.5, 72000}, Case{48000, 48000, 2, 0.8, 38400},
                 Case{500, 48000, 1, 1.2, 600}, Case{44100, 44100, 2, 1.25, 55125},
                 Case{8000, 8000, 1, 3.0, 16000}, Case{22050, 22050, 1, 0.1, 11025}}) {
    std::vector<float> x = noise(c.frames * c.channels, 1);
    auto out = stretch_region(x, c.channels, c.rate, 0, double(c.frames) / c.rate, c.ratio);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->size(), c.want * c.channels) << c.frames << " × " << c.ratio;
    for (uint64_t k = 0; k < c.channels; ++k) EXPECT_EQ((*out)[k], x[k]);
  }
}

TEST(Stretch, RatiosOutsideTheRangeAreClamped) {
  std::vector<float> x = noise(20000, 2);
  EXPECT_EQ(*stretch_region(x, 1, 48000, 0, 1, 3.0), *stretch_region(x, 1, 48000, 0, 1, 2.0));
  EXPECT_EQ(*stretch_region(x, 1, 48000, 0, 1, 0.1), *stretch_region(x, 1, 48000, 0, 1, 0.5));
}

TEST(Stretch, UnityReturnsTheRegionAndShortRegionsRepeatFrames) {
  std::vector<float> x = noise(2 * 30000, 3);
  for (double r : {1.0, 1.00004, 0.99996}) {
    auto same = stretch_region(x, 2, 48000, 0.25, 0.25, r);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, std::vector<float>(x.begin() + 2 * 12000, x.begin() + 2 * 24000)) << r;
  }
  std::vector<float> shortx = noise(2 * 200, 4);
  auto twice = stretch_region(shortx, 2, 48000, 0, 200 / 48000.0, 2.0);
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->size(), 2u * 400);
  for (size_t j = 0; j < 400; ++j) {
    ASSERT_EQ((*twice)[2 * j], shortx[2 * (j / 2)]) << j;
    ASSERT_EQ((*twice)[2 * j + 1], shortx[2 * (j / 2) + 1]) << j;
  }
}

TEST(Stretch, RegionBoundsAndEmptyWindows) {
  std::vector<float> x = noise(48000, 5);
  auto first = stretch_region(x, 1, 48000, 0, 0.5, 1.3);
  auto clamped = stretch_region(x, 1, 48000, -0.5, 1.0, 1.3);  // the end is off + dur
  ASSERT_TRUE(first.ok() && clamped.ok());
  EXPECT_EQ(*first, *clamped);
  for (auto [off, dur] : {std::pair{1.0, 0.5}, std::pair{2.0, 1.0}, std::pair{0.5, 0.0},
                          std::pair{0.5, -1.0}}) {
    auto out = stretch_region(x, 1, 48000, off, dur, 1.2);
    ASSERT_FALSE(out.ok()) << off << " " << dur;
    EXPECT_EQ(out.error(), kEmptyWindow);
  }
}

// Zero crossings per second over the middle of a signal.
double crossing_rate(const std::vector<float>& x, uint64_t ch, uint32_t rate) {
  const size_t frames = x.size() / ch, a = frames / 4, b = 3 * frames / 4;
  size_t count = 0;
  for (size_t f = a + 1; f < b; ++f) count += (x[(f - 1) * ch] < 0) != (x[f * ch] < 0);
  return count / 2.0 / (double(b - a) / rate);
}

// A steady tone keeps its pitch, and its level over the whole result, its last milliseconds
// included: each 10 ms window of each channel (every 5 ms, and the last 10 ms) stays within 3 dB
// of the input's.
TEST(Stretch, AToneKeepsItsPitchAndItsLevelToTheEnd) {
  for (uint32_t rate : {44100u, 48000u}) {
    for (double hz : {220.0, 440.0}) {
      std::vector<float> x = tone(2 * rate, rate, hz, 2);
      for (double r : {0.8, 1.25, 1.9, 2.0}) {
        auto out = stretch_region(x, 2, rate, 0, 2.0, r);
        ASSERT_TRUE(out.ok());
        EXPECT_NEAR(crossing_rate(*out, 2, rate), hz, hz * 0.005) << rate << " × " << r;
        const size_t frames = out->size() / 2, w = rate / 100;
        for (uint64_t c = 0; c < 2; ++c) {
          const double want = (0.5 - 0.2 * c) / std::sqrt(2.0);
          double worst = 0.0, worst_at = 0.0;
          auto window = [&](size_t a) {
            double s = 0.0;
            for (size_t f = a; f < a + w; ++f) s += double((*out)[2 * f + c]) * (*out)[2 * f + c];
            const double db = 20.0 * std::log10(std::sqrt(s / w) / want + 1e-12);
            if (std::fabs(db) > std::fabs(worst)) worst = db, worst_at = double(a) / rate;
          };
          for (size_t a = 0; a + w <= frames; a += w / 2) window(a);
          window(frames - w);
          EXPECT_LT(std::fabs(worst), 3.0)
              << hz << " Hz at " << rate << " Hz × " << r << ", channel " << c << ": " << worst
              << " dB at " << worst_at << " s of " << double(frames) / rate;
        }
      }
    }
  }
}

// Where the attack nearest `t` starts: the first sample within ±`reach` seconds whose magnitude
// reaches half the loudest there.
double attack_near(const std::vector<float>& x, uint32_t rate, double t, double reach) {
  const auto lo = static_cast<size_t>(std::max(0.0, (t - reach) * rate));
  const auto hi = std::min(x.size(), static_cast<size_t>((t + reach) * rate));
  float peak = 0.0f;
  for (size_t j = lo; j < hi; ++j) peak = std::max(peak, std::fabs(x[j]));
  size_t j = lo;
  while (j < hi && std::fabs(x[j]) < 0.5f * peak) ++j;
  return static_cast<double>(j) / rate;
}

// A song whose kicks fall on exact samples, over bass, chords and a pad that the similarity search
// follows: stretched, every kick starts where the ratio puts it (r times its time), not where the
// segment that carries it happened to be found.
TEST(Stretch, AttacksLandWhereTheRatioPutsThem) {
  constexpr uint32_t rate = 48000;
  constexpr double bpm = 100, seconds = 12;
  const std::vector<float> song =
      morvane::testing::song_stems(bpm, rate, seconds, morvane::testing::Kick::EveryBeat, 21).mix();
  for (double r : {0.5, 100.0 / 120, 124.0 / 128, 1.25, 2.0}) {
    auto out = stretch_region(song, 1, rate, 0, seconds, r);
    ASSERT_TRUE(out.ok());
    double worst = 0.0, worst_at = 0.0;
    for (double t = 60 / bpm; t < seconds - 0.5; t += 60 / bpm) {
      const double want = r * attack_near(song, rate, t, 0.03);
      const double off = attack_near(*out, rate, want, 0.03) - want;
      if (std::fabs(off) > std::fabs(worst)) worst = off, worst_at = t;
    }
    EXPECT_LT(std::fabs(worst), 0.0015) << "× " << r << ": the kick at " << worst_at << " s is "
                                       << worst * 1000 << " ms off";
  }
}

struct CommandEnv {
  media::testing::TempEnv env;
  morvane::testing::TestContext tc;
  std::shared_ptr<media::SourceRegistry> registry = std::make_shared<media::SourceRegistry>();
  CommandTable table;
  CommandEnv() {
    tc.states->manage(registry);
    register_commands(table);
  }
  morvane::testing::Outcome run(const std::string& req) {
    return morvane::testing::invoke(table, tc.ctx(), "stretch_audio",
                                    json::Value::parse(R"({"req":)" + req + "}"));
  }
};

TEST(StretchAudio, RegistersAStretchSourceOrAnswersTheError) {
  CommandEnv ce;
  std::string id = media::new_source_id();
  ce.registry->register_source(id, media::Source::owned(tone(22050, 22050, 300, 2), 2, 22050, 22050));
  auto out = ce.run(R"({"sourceId":")" + id + R"(","off":0,"dur":1,"ratio":1.5})");
  ASSERT_TRUE(out.ok) << out.text;
  auto v = json::Value::parse(out.text);
  EXPECT_EQ(v["channels"], 2);
  EXPECT_EQ(v["sampleRate"], 22050);
  EXPECT_DOUBLE_EQ(v["durationSec"].get<double>(), 33075 / 22050.0);
  EXPECT_EQ(fs::path(v["path"].get<std::string>()).filename().string(),
            "stretch-" + v["id"].get<std::string>() + ".wav");
  auto made = ce.registry->get_source(v["id"]);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->frames(), 33075u);

  EXPECT_EQ(ce.run(R"({"sourceId":"nope","off":0,"dur":1,"ratio":1.5})").text, "err.sourceNotFound");
  EXPECT_EQ(ce.run(R"({"sourceId":")" + id + R"(","off":5,"dur":1,"ratio":1.5})").text,
            "empty stretch window");
  auto missing = ce.run(R"({"sourceId":")" + id + R"(","off":0,"dur":1})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("missing field `ratio`"), std::string::npos) << missing.text;
}

}  // namespace
}  // namespace morvane::stretch
