// Track level matching and the hand-off to the sibling voice application (with a fake one).
#include <gtest/gtest.h>
#include <soxr.h>

#include <random>

#include "export/levels.hpp"
#include "fixtures.hpp"
#include "media/temp_env.hpp"
#include "support/ebur128_reading.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::exporter::test {
namespace {

// Integrated loudness in LUFS of interleaved stereo at kRate. The meter takes a count of frames,
// hence half the vector's size.
double loudness_of(const std::vector<float>& stereo) {
  auto m = tp_limiter::Ebur128Meter::create(2, kRate, tp_limiter::Ebur128Meter::kIntegrated);
  EXPECT_TRUE(m.ok() && m->add(stereo.data(), stereo.size() / 2).ok());
  return *m->integrated();
}

// Takes its input by value, so the caller's signal stays as it was. The decibels become an
// amplitude factor: +6 dB gives about 1.995, -20 dB gives 0.1.
std::vector<float> scaled(std::vector<float> s, double db) {
  const auto g = static_cast<float>(std::pow(10.0, db / 20.0));
  for (float& v : s) v *= g;
  return s;
}

// Borrows the one-clip track that graph_of builds and places it on the timeline. A `dur` of 0
// keeps the clip's own length, while `start` and `loop_len` are overwritten even with their
// defaults.
engine::GraphTrack track_of(std::vector<float> stereo, double start = 0.0, double dur = 0.0,
                            double loop = 0.0) {
  engine::GraphTrack t = graph_of(std::move(stereo)).tracks[0];
  t.clips[0].start = start;
  if (dur > 0) t.clips[0].dur = dur;
  t.clips[0].loop_len = loop;
  return t;
}

TEST(MatchLevels, FactorsTowardTheTargetWithinTheirLimits) {
  const std::vector<float> noise = pink_noise(3.0);
  const double base = loudness_of(noise);
  const double target = -18.0;
  engine::EngineGraph g;
  g.tracks.push_back(track_of(scaled(noise, target - 6 - base)));
  g.tracks.push_back(track_of(scaled(noise, target - 30 - base)));
  g.tracks.push_back(track_of(scaled(noise, target + 30 - base)));
  // This track and the next have no loudness to match, so both keep a gain of 1. They still count
  // in the progress, which is why five tracks report in steps of 20.
  g.tracks.push_back(engine::GraphTrack{});               // no clips
  g.tracks.push_back(track_of(std::vector<float>(2 * kRate, 0.0f)));  // silent
  g.end_sec = 3.0;
  std::vector<float> progress;
  std::vector<float> gains = match_levels_job(g, target, [&](float p, std::string_view) { progress.push_back(p); });
  ASSERT_EQ(gains.size(), 5u);
  EXPECT_NEAR(gains[0], 1.995f, 0.005f);
  EXPECT_EQ(gains[1], 8.0f);
  EXPECT_EQ(gains[2], 0.125f);
  EXPECT_EQ(gains[3], 1.0f);
  EXPECT_EQ(gains[4], 1.0f);
  EXPECT_EQ(progress, (std::vector<float>{20, 40, 60, 80, 100}));

  // A graph of no length still answers with one gain per track, all 1, and reports no progress at
  // all.
  g.end_sec = 0.0;
  progress.clear();
  EXPECT_EQ(match_levels_job(g, target, [&](float p, std::string_view) { progress.push_back(p); }),
            std::vector<float>(5, 1.0f));
  EXPECT_TRUE(progress.empty());
}

TEST(MatchLevels, MeasuresAtMost180SecondsFromTheFirstClip) {
  // A quiet stretch from 10 s to 190 s, then a loud one to 400 s: only the quiet one counts.
  const std::vector<float> noise = pink_noise(1.0);
  const double base = loudness_of(noise);
  engine::EngineGraph g;
  // One second of noise looped over 180 s, so the clip ends at 190 s, exactly where a window of
  // 180 s counted from the first clip's start ends.
  g.tracks.push_back(track_of(scaled(noise, -30 - base), 10.0, 180.0, 1.0));
  // The loud clip is taken from a temporary track and joins the same track, right where the window
  // closes, so that any overrun would raise the reading.
  g.tracks[0].clips.push_back(track_of(scaled(noise, -10 - base), 190.0, 210.0, 1.0).clips[0]);
  g.end_sec = 400.0;
  // About +6 dB toward -24 (the looped stretch reads within a decibel of -30); a measure that
  // reached into the loud part would ask for a cut.
  const float gain = match_levels_job(g, -24.0, [](float, std::string_view) {})[0];
  // The bounds are about +5.1 and +7.2 dB, around the expected +6.
  EXPECT_GT(gain, 1.8f);
  EXPECT_LT(gain, 2.3f);
}

// Independent white noise on each side at `rate`: much of its loudness lies in the top octave,
// where reading between the source's samples loses level and folds images into the band.
std::vector<float> white_noise(double seconds, uint32_t rate, float amp) {
  // The fixed seed repeats the same noise on each run. Samples are drawn in interleaved order, so
  // left and right never share a value.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-amp, amp);
  std::vector<float> s(2 * static_cast<size_t>(seconds * rate));
  for (float& v : s) v = u(gen);
  return s;
}

// The stereo signal converted to `out_rate` by libsoxr itself at its very high quality.
std::vector<float> soxr_converted(const std::vector<float>& in, uint32_t in_rate, uint32_t out_rate) {
  const size_t frames = in.size() / 2;
  // Room for the converted length plus 64 spare frames: 176400 frames at 44100 become 192000 at
  // 48000, and the buffer holds 192064.
  std::vector<float> out(2 * (frames * out_rate / in_rate + 64));
  size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  // Lengths in and out are frames per channel, not floats. `done` receives the frames really
  // written, and the resize below cuts the unused tail, which would otherwise be measured as
  // silence.
  const soxr_error_t e = soxr_oneshot(in_rate, out_rate, 2, in.data(), frames, nullptr, out.data(),
                                      out.size() / 2, &done, &io, &q, nullptr);
  EXPECT_EQ(e, nullptr);
  out.resize(2 * done);
  return out;
}

TEST(MatchLevels, OffRateSourcesMeasureAsTheyPlayAfterConversion) {
  const double target = -18.0;
  for (uint32_t rate : {44100u, 96000u}) {
    const std::vector<float> noise = white_noise(4.0, rate, 0.12f);
    const double want = morvane::testing::libebur128_figures(soxr_converted(noise, rate, kRate), 2, kRate).lufs;
    engine::EngineGraph g = graph_of(noise, rate);
    std::vector<std::pair<std::string, float>> progress;
    const std::vector<float> gains = match_levels_job(
        g, target, [&](float p, std::string_view stage) { progress.emplace_back(stage, p); });
    ASSERT_EQ(gains.size(), 1u);
    // Works back from the gain to the loudness the job must have measured: a gain of 0.5 toward
    // -18 means a reading of about -11.98. This holds only while the gain is inside its limits of
    // 0.125 and 8.
    const double measured = target - 20.0 * std::log10(gains[0]);
    EXPECT_NEAR(measured, want, 0.1) << rate;

    // The conversion fills the start of the progress, the track the rest.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, "convert");
    EXPECT_EQ(progress.back(), std::make_pair(std::string("match-levels"), 100.0f));
    bool converted = false;
    for (size_t i = 0; i < progress.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(progress[i].second, progress[i - 1].second) << rate;
      }
      if (progress[i].first == "convert") {
        EXPECT_LE(progress[i].second, kConvertShare);
      }
      // The upper bound alone would also pass if conversion stopped reporting early, so one
      // "convert" report has to equal the share exactly.
      converted |= progress[i].first == "convert" && progress[i].second == kConvertShare;
    }
    EXPECT_TRUE(converted) << rate;
  }
}

TEST(MatchLevels, TheCommandDefaultsAndRefusals) {
  Env env;
  // Wraps the request in the command's arguments. The number at the end of the channel string is
  // the one the progress is read back from below, channel 4.
  auto run = [&](const std::string& req) {
    return morvane::testing::invoke(env.table, env.tc.ctx(), "match_track_levels",
                                    json::Value::parse(R"({"req":)" + req + R"(,"channel":"__CHANNEL__:4"})"));
  };
  EXPECT_EQ(run("{}").text, "err.nothingToMatch");
  const std::vector<float> noise = pink_noise(2.0);
  env.publish(graph_of(scaled(noise, -24 - loudness_of(noise))));
  // A missing target, a null one and an explicit -18 must all give the same gain. The track sits
  // at -24, so 1.995 shows that the default is -18.
  for (std::string req : {"{}", R"({"targetLufs":null})", R"({"targetLufs":-18})"}) {
    auto out = run(req);
    ASSERT_TRUE(out.ok) << out.text;
    auto v = json::Value::parse(out.text);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0].get<double>(), 1.995, 0.005) << req;
  }
  EXPECT_EQ(env.tc.shell->channel(4).back(), R"({"progress":100.0,"stage":"match-levels"})");
}

// ---- hand-off ---------------------------------------------------------------------------

struct FakeSibling : SiblingApp {
  // What find() reports, and also the application path that open() is expected to receive.
  std::optional<std::string> where = "/opt/velquist/velquist";
  std::vector<std::pair<std::string, std::string>> opened;
  std::optional<std::string> find() override { return where; }
  void open(const std::string& file, const std::string& app) override { opened.emplace_back(file, app); }
};

struct HandoffEnv : Env {
  media::testing::TempEnv temp;
  morvane::testing::Outcome send(const std::string& req) {
    return morvane::testing::invoke(table, tc.ctx(), "send_to_velquist",
                                    json::Value::parse(R"({"req":)" + req + "}"));
  }
};

TEST(Velquist, NotInstalledHereWhateverTheProject) {
  // The sibling is set outside the environment, so the test states its own starting point.
  set_sibling_app(nullptr);
  HandoffEnv env;
  EXPECT_EQ(morvane::testing::invoke(env.table, env.tc.ctx(), "velquist_installed").text, "false");
  EXPECT_EQ(env.send(R"({"label":"x"})").text, "err.velquistNotInstalled");
  env.publish(graph_of(sine(440.0, -12.0, 0.5)));
  EXPECT_EQ(env.send(R"({"label":"x"})").text, "err.velquistNotInstalled");
  // The missing label is reported even with no sibling installed, so the request is parsed before
  // the installation is looked at.
  auto missing = env.send("{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("missing field `label`"), std::string::npos) << missing.text;
}

TEST(Velquist, LabelsBecomeFileNames) {
  struct Case {
    std::string label, want;
  };
  for (const Case& c : std::vector<Case>{{"??", "__"}, {"  ", "voice"}, {"", "voice"}, {"a/b", "a_b"},
                                         {" Röst 1-a_b ", "Röst 1-a_b"}, {"ἀβ٣", "ἀβ٣"}})
    EXPECT_EQ(clean_voice_label(c.label), c.want) << c.label;
}

TEST(Velquist, RendersA24BitFileAndHandsItOver) {
  auto fake = std::make_shared<FakeSibling>();
  // The test keeps its own share of the fake so that it can read `opened` after the command has
  // run.
  set_sibling_app(fake);
  HandoffEnv env;
  EXPECT_EQ(morvane::testing::invoke(env.table, env.tc.ctx(), "velquist_installed").text, "true");
  EXPECT_EQ(env.send(R"({"label":"x"})").text, "err.noAudio");
  env.publish(engine::EngineGraph{});
  EXPECT_EQ(env.send(R"({"label":"x"})").text, "err.noAudio");

  // Two tracks, the first over full scale.
  engine::EngineGraph g = graph_of(sine(100.0, 6.0, 0.25));
  g.tracks.push_back(graph_of(sine(440.0, -20.0, 0.25)).tracks[0]);
  env.publish(std::move(g));
  // Indexes count from 0, so with two tracks 2 is the first one out of range.
  EXPECT_EQ(env.send(R"({"label":"x","trackIndex":2})").text, "err.trackNotFound");
  auto out = env.send(R"({"label":"??","trackIndex":0})");
  ASSERT_TRUE(out.ok) << out.text;
  const std::string path = json::Value::parse(out.text);
  EXPECT_EQ(fs::path(path).parent_path().filename(), "voice-out");
  EXPECT_EQ(fs::path(path).filename().string().rfind("__-", 0), 0u) << path;
  EXPECT_EQ(probe(path, "stream=codec_name,sample_rate,channels"), "pcm_s24le\n48000\n2\n");
  // Peaks beyond full scale are written as the largest 24-bit values.
  const std::string bytes = read_bytes(path);
  bool top = false, bottom = false;
  // Walks back from the end of the file, which avoids parsing the header: 0.25 s at 48000 is 12000
  // frames of two 3-byte samples, the last 72000 bytes.
  for (size_t i = bytes.size() - 3 * 2 * 12000; i + 3 <= bytes.size(); i += 3) {
    // Little-endian 24-bit samples. The two low bytes are read unsigned and the top one signed,
    // which carries the sign: FF FF 7F is 8388607 and 00 00 80 is -8388608.
    const int32_t v = (int32_t(uint8_t(bytes[i])) | int32_t(uint8_t(bytes[i + 1])) << 8 |
                       int32_t(int8_t(bytes[i + 2])) << 16);
    top |= v == 8388607;
    bottom |= v == -8388608;
  }
  EXPECT_TRUE(top && bottom);
  EXPECT_TRUE(fake->opened.empty());  // opening waits for the main thread
  env.tc.shell->drain_main();
  ASSERT_EQ(fake->opened.size(), 1u);
  EXPECT_EQ(fake->opened[0], std::make_pair(path, *fake->where));

  // A null index is accepted like a given one, and the blank label falls back to "voice" in the
  // file's name.
  auto mix = env.send(R"({"label":"  ","trackIndex":null})");
  ASSERT_TRUE(mix.ok) << mix.text;
  EXPECT_EQ(fs::path(json::Value::parse(mix.text).get<std::string>()).filename().string().rfind("voice-", 0), 0u);
  // Drops the fake so that later tests in this process don't find a sibling installed.
  set_sibling_app(nullptr);
}

}  // namespace
}  // namespace morvane::exporter::test
