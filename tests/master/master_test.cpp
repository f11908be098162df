// The mastering chain on designed signals, and `master_song` on speech, re-measured by FFmpeg.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "app/jobs.hpp"
#include "export/export.hpp"
#include "master/master.hpp"
#include "media/loudness.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/dynamic_music.hpp"
#include "support/ebur128_reading.hpp"
#include "support/fake_shell.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace fs = std::filesystem;

namespace morvane::master {
namespace {

constexpr uint32_t kRate = 48000;

std::vector<float> tones(std::initializer_list<std::pair<double, double>> parts, double seconds,
                         uint32_t channels = 1) {
  std::vector<float> x(size_t(seconds * kRate) * channels);
  for (size_t f = 0; f < x.size() / channels; ++f) {
    double v = 0;
    for (auto [hz, amp] : parts) v += amp * std::sin(2 * std::numbers::pi * hz * f / kRate);
    for (uint32_t c = 0; c < channels; ++c) x[f * channels + c] = float(v);
  }
  return x;
}

std::vector<float> noise(size_t n, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, amp);
  std::vector<float> v(n);
  for (float& s : v) s = nd(rng);
  return v;
}

struct ChainRun {
  Result<MasterMeasurements> result = err("not run");
  std::vector<float> progress;
};

ChainRun chain(std::vector<float>& x, uint32_t channels, MasterSettings settings = {},
               bool cancel = false) {
  ChainRun r;
  r.result = master_chain(
      x, channels, kRate, settings, [&](float p) { r.progress.push_back(p); },
      [&] { return cancel; });
  return r;
}

TEST(MasterChain, EmptyAndSilentBuffers) {
  std::vector<float> empty;
  ChainRun e = chain(empty, 2);
  ASSERT_TRUE(e.result.ok());
  EXPECT_EQ(e.result->lufs_before, -70.0f);
  EXPECT_EQ(e.result->width, 0.0f);
  EXPECT_EQ(e.result->gain_db, 0.0f);
  EXPECT_FALSE(e.result->comp_engaged);
  EXPECT_EQ(e.progress, std::vector<float>{5.0f});

  std::vector<float> silence(2 * kRate, 0.0f);
  ChainRun s = chain(silence, 2);
  ASSERT_TRUE(s.result.ok());
  EXPECT_TRUE(std::isinf(s.result->lufs_before) && s.result->lufs_before < 0);
  EXPECT_EQ(s.result->gain_db, 0.0f);
  EXPECT_EQ(s.result->mud_hz, 400.0f);  // equal levels choose the higher frequency
  for (float v : silence) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.progress, (std::vector<float>{5, 20, 45, 58, 70, 80, 99, 99}));
}

TEST(MasterChain, WidthFollowsTheStereoImageAndTheStrength) {
  struct Case {
    const char* what;
    uint32_t channels;
    bool same;  // identical channels, else uncorrelated
    float strength;
    float width;
  };
  for (Case c :
       {Case{"identical s1", 2, true, 1.0f, 1.25f}, Case{"identical s0", 2, true, 0.0f, 1.125f},
        Case{"beyond 1", 2, true, 3.0f, 1.25f}, Case{"uncorrelated", 2, false, 1.0f, 1.0f},
        Case{"mono", 1, true, 1.0f, 1.0f}}) {
    std::vector<float> a = noise(kRate / 2, 1, 0.05f), b = noise(kRate / 2, 2, 0.05f), x;
    for (size_t i = 0; i < a.size(); ++i) {
      x.push_back(a[i]);
      if (c.channels == 2) x.push_back(c.same ? a[i] : b[i]);
    }
    ChainRun r = chain(x, c.channels, {.strength = c.strength});
    ASSERT_TRUE(r.result.ok()) << c.what;
    EXPECT_NEAR(r.result->width, c.width, c.same ? 1e-4 : 0.01) << c.what;
  }
}

TEST(MasterChain, AmountsReachTheirLimitsAndScaleWithStrength) {
  // One tone per amount: 250 Hz makes the low band far louder than the low-mid (mud), 1 kHz
  // leaves the air band empty against the low-mid (air), 3.5 kHz makes the presence band far
  // louder than the low-mid (harshness).
  struct Case {
    float strength, mud, air, deharsh;
  };
  for (Case c : {Case{1.0f, 3.5f, 3.0f, 4.0f}, Case{0.0f, 1.98f, 1.26f, 2.8f}}) {
    std::vector<float> muddy = tones({{250, 0.3}}, 1), dull = tones({{1000, 0.3}}, 1),
                       harsh = tones({{3500, 0.3}}, 1);
    ChainRun m = chain(muddy, 1, {.strength = c.strength});
    ChainRun a = chain(dull, 1, {.strength = c.strength});
    ChainRun h = chain(harsh, 1, {.strength = c.strength});
    ASSERT_TRUE(m.result.ok() && a.result.ok() && h.result.ok());
    EXPECT_NEAR(m.result->mud_cut, c.mud, 1e-4) << c.strength;
    EXPECT_NEAR(a.result->air_lift_db, c.air, 1e-4) << c.strength;
    EXPECT_NEAR(h.result->deharsh_db, c.deharsh, 1e-4) << c.strength;
  }
}

TEST(MasterChain, MudFrequencyIsTheLoudestOfThreeBands) {
  for (double hz : {220.0, 300.0, 400.0}) {
    std::vector<float> x = tones({{hz, 0.2}}, 1);
    ChainRun r = chain(x, 1);
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.result->mud_hz, float(hz));
  }
}

TEST(MasterChain, LoudnessGainIsLimitedToPlus9AndMinus24) {
  std::vector<float> probe = tones({{1000, 0.05}}, 1);
  const float lufs = *media::buffer_loudness(probe, 1, kRate);
  for (auto [offset, gain] : {std::pair{30.0f, 9.0f}, std::pair{-40.0f, -24.0f}}) {
    std::vector<float> x = probe;
    ChainRun r = chain(x, 1, {.target_lufs = lufs + offset});
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.result->gain_db, gain);
  }
}

TEST(MasterChain, PeakyMaterialIsCompressedAndEverythingEndsUnderTheCeiling) {
  // Clicks over a quiet tone: a crest far over 12 dB.
  std::vector<float> x = tones({{200, 0.02}}, 3);
  for (size_t i = 1000; i < x.size(); i += 9000) x[i] = 0.9f;
  ChainRun r = chain(x, 1, {.target_lufs = -10.0f});
  ASSERT_TRUE(r.result.ok());
  EXPECT_GT(r.result->crest_db, 12.0f);
  EXPECT_TRUE(r.result->comp_engaged);
  EXPECT_LE(*tp_limiter::true_peak_db(x.data(), x.size(), 1, kRate), -1.0f + 0.01f);

  std::vector<float> sine = tones({{440, 0.5}}, 2);
  ChainRun s = chain(sine, 1);
  ASSERT_TRUE(s.result.ok());
  EXPECT_NEAR(s.result->crest_db, 3.01f, 0.01f);
  EXPECT_FALSE(s.result->comp_engaged);
}

TEST(MasterChain, ReadingOneBufferAndWritingAnotherEqualsWorkingInPlace) {
  // Stereo, loud enough to be limited, with a sample past the last whole frame; the output
  // starts as garbage.
  std::vector<float> x = noise(2 * kRate + 1, 5, 0.3f);
  const std::vector<float> original = x;
  std::vector<float> out(x.size(), std::nanf(""));
  std::vector<float> points;
  auto r = master_chain(
      std::span<const float>(x), out, 2, kRate, {.target_lufs = -8.0f},
      [&](float p) { points.push_back(p); }, [] { return false; });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(x, original);
  std::vector<float> in_place = x;
  ChainRun same = chain(in_place, 2, {.target_lufs = -8.0f});
  ASSERT_TRUE(same.result.ok());
  float most = 0.0f;
  for (float v : out) most = std::max(most, std::fabs(v));
  EXPECT_GT(most, 0.85f);  // the limiter had work to do
  EXPECT_LE(most, std::pow(10.0f, -1.0f / 20.0f));
  EXPECT_EQ(out, in_place);
  EXPECT_EQ(points, same.progress);
  EXPECT_EQ(r->gain_db, same.result->gain_db);

  // No whole frame: the lone sample is copied.
  std::vector<float> lone = {0.5f}, lone_out = {std::nanf("")};
  auto none = [] { return false; };
  ASSERT_TRUE(master_chain(
                  std::span<const float>(lone), lone_out, 2, kRate, {}, [](float) {}, none)
                  .ok());
  EXPECT_EQ(lone_out, lone);
  EXPECT_FALSE(master_chain(
                   std::span<const float>(x), std::span<float>(out.data(), 4), 2, kRate, {},
                   [](float) {}, none)
                   .ok());
}

TEST(MasterChain, DynamicMusicLandsOnItsTargetUnderTheCeilingAsTheMeterReadsIt) {
  // Twenty seconds, or six under the sanitizers (still four bars of swells and beats).
#if defined(__SANITIZE_ADDRESS__)
  constexpr double kSeconds = 6.0;
#else
  constexpr double kSeconds = 20.0;
#endif
  // A loud target under a ceiling of -2 dBTP (a master for the AAC encoder) is more than the
  // limiter's usual release can reach on this material.
  const std::pair<float, float> settings[] = {{-9.0f, -1.0f}, {-14.0f, -1.0f}, {-9.0f, -2.0f}};
  for (uint32_t rate : {44100u, 48000u}) {
    const std::vector<float> music = morvane::testing::dynamic_music(rate, kSeconds);
    for (const auto& [target, ceiling] : settings) {
      SCOPED_TRACE(std::to_string(rate) + " Hz at " + std::to_string(target) + " LUFS under " +
                   std::to_string(ceiling) + " dBTP");
      std::vector<float> x = music;
      auto r = master_chain(
          x, 2, rate, {.target_lufs = target, .ceiling_dbtp = ceiling}, [](float) {},
          [] { return false; });
      ASSERT_TRUE(r.ok()) << r.error();
      const auto [lufs, tp] = morvane::testing::libebur128_figures(x, 2, rate);
      EXPECT_NEAR(lufs, target, 0.5);
      EXPECT_LE(tp, ceiling + 0.05);
      // The figures the report carries are the meter's.
      EXPECT_NEAR(r->lufs_after, lufs, 0.2);
      EXPECT_NEAR(r->true_peak_after, tp, 0.2);
    }
  }
}

TEST(MasterChain, ACancelledChainEndsCancelled) {
  std::vector<float> x = noise(kRate, 3, 0.1f);
  ChainRun r = chain(x, 1, {}, true);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error(), kCancelled);
}

// ---- master_song --------------------------------------------------------------------------

// Runs a command line and answers what it printed on standard error.
std::string stderr_of(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1 >/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Speech from espeak-ng at 48 kHz, mono.
const std::vector<float>& speech() {
  static const std::vector<float> s = [] {
    std::vector<float> out;
    fs::path dir = fs::temp_directory_path() / ("morvane-master-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string wav = (dir / "s.wav").string(), raw = (dir / "s.f32").string();
    std::string say =
        std::string("'") + MORVANE_ESPEAK + "' -v en -s 150 -w '" + wav +
        "' 'Mastering makes the voice as loud as the others and keeps every peak under "
        "the ceiling, one step for the whole episode.'";
    if (std::system(say.c_str()) == 0 && std::system(("ffmpeg -nostdin -v error -y -i '" + wav +
                                                      "' -ar 48000 -ac 1 -f f32le '" + raw + "'")
                                                         .c_str()) == 0) {
      std::ifstream f(raw, std::ios::binary);
      std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      out.resize(b.size() / 4);
      std::memcpy(out.data(), b.data(), out.size() * 4);
    }
    fs::remove_all(dir);
    return out;
  }();
  return s;
}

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
  // Stereo speech with both channels equal, at `lufs`.
  std::string add_speech(float lufs) {
    std::vector<float> mono = speech();
    const float now = *media::buffer_loudness(mono, 1, kRate);
    const float g = std::pow(10.0f, (lufs - now) / 20.0f);  // mono reads as it plays: L = R
    std::vector<float> x;
    for (float v : mono) x.insert(x.end(), {v * g, v * g});
    std::string id = media::new_source_id();
    registry->register_source(id, media::Source::owned(x, 2, x.size() / 2, kRate));
    return id;
  }
  morvane::testing::Outcome run(const std::string& req) {
    return morvane::testing::invoke(
        table, tc.ctx(), "master_song",
        json::Value::parse(R"({"req":)" + req + R"(,"channel":"__CHANNEL__:3"})"));
  }
  size_t files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(env.root() / "data" / kBundleId / "sources", ec))
      n += e.is_regular_file();
    return n;
  }
};

TEST(MasterSong, SpeechReachesTheTargetUnderTheCeilingAsFfmpegMeasuresIt) {
  ASSERT_GT(speech().size(), size_t{kRate}) << "espeak-ng made no speech";
  CommandEnv ce;
  std::string id = ce.add_speech(-23.0f);
  auto out = ce.run(R"({"sourceId":")" + id + R"(","targetLufs":-16,"ceilingDbtp":null})");
  ASSERT_TRUE(out.ok) << out.text;
  auto v = json::Value::parse(out.text);
  auto& report = v["report"];
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(out.text.find(R"({"source":{"id":)"), 0u);
  EXPECT_LT(out.text.find(R"("lufsBefore")"), out.text.find(R"("lufsAfter")"));
  EXPECT_LT(out.text.find(R"("compEngaged")"), out.text.find(R"("gainDb")"));
  EXPECT_NEAR(report["lufsBefore"].get<double>(), -23.0, 0.05);
  EXPECT_NEAR(report["lufsAfter"].get<double>(), -16.0, 0.5);
  EXPECT_LE(report["truePeakAfter"].get<double>(), -1.0 + 0.01);
  const std::string path = v["source"]["path"];
  EXPECT_EQ(fs::path(path).filename().string(),
            "master-" + v["source"]["id"].get<std::string>() + ".wav");

  // FFmpeg's own meter on the written file.
  std::string log =
      stderr_of("ffmpeg -nostdin -nostats -i '" + path + "' -af ebur128=peak=true -f null -");
  size_t i = log.rfind("I:"), p = log.rfind("Peak:");
  ASSERT_NE(i, std::string::npos) << log;
  ASSERT_NE(p, std::string::npos) << log;
  EXPECT_NEAR(std::stod(log.substr(i + 2)), report["lufsAfter"].get<double>(), 0.1);
  EXPECT_NEAR(std::stod(log.substr(p + 5)), report["truePeakAfter"].get<double>(), 0.1);

  auto msgs = ce.tc.shell->channel(3);
  ASSERT_GE(msgs.size(), 8u);
  EXPECT_EQ(msgs.front(), R"({"progress":5.0,"stage":"master"})");
  EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"master"})");

  // The defaults: -14 LUFS (within a decibel: the limiter takes the rest), -1 dBTP.
  auto dflt = ce.run(R"({"sourceId":")" + id + R"("})");
  ASSERT_TRUE(dflt.ok) << dflt.text;
  auto d = json::Value::parse(dflt.text)["report"];
  EXPECT_NEAR(d["lufsAfter"].get<double>(), -14.0, 1.0);
  EXPECT_LE(d["truePeakAfter"].get<double>(), -1.0 + 0.01);
  EXPECT_NE(json::Value::parse(dflt.text)["source"]["id"], v["source"]["id"]);
  EXPECT_EQ(ce.files(), 2u);

  std::string quiet = ce.add_speech(-30.0f);
  auto lifted = ce.run(R"({"sourceId":")" + quiet + R"("})");
  ASSERT_TRUE(lifted.ok) << lifted.text;
  EXPECT_EQ(json::Value::parse(lifted.text)["report"]["gainDb"].get<double>(), 9.0);
}

TEST(MasterSong, UnknownSourceCancellationAndSilence) {
  CommandEnv ce;
  EXPECT_EQ(ce.run(R"({"sourceId":"nope"})").text, "err.sourceNotFound");

  std::string id = media::new_source_id();
  ce.registry->register_source(
      id, media::Source::owned(std::vector<float>(2 * kRate), 2, kRate, kRate));
  ASSERT_TRUE(cancel_job(ce.app->cancelled_jobs, "m1").ok());
  auto cancelled = ce.run(R"({"sourceId":")" + id + R"(","jobId":"m1"})");
  EXPECT_EQ(cancelled.text, "cancelled");
  EXPECT_EQ(ce.files(), 0u);
  EXPECT_EQ(ce.registry->size(), 1u);
  EXPECT_FALSE(is_job_cancelled(ce.app->cancelled_jobs, std::string("m1")));

  auto silent = ce.run(R"({"sourceId":")" + id + R"("})");
  ASSERT_TRUE(silent.ok) << silent.text;
  EXPECT_NE(silent.text.find(R"("report":{"lufsBefore":null,"lufsAfter":null,)"), std::string::npos)
      << silent.text;
}

TEST(MasterSong, AMasteredExportRunsTheSameChain) {
  CommandTable table;
  register_commands(table);  // installs the chain for mastered exports
  engine::EngineGraph g;
  engine::GraphTrack t;
  engine::GraphClip clip;
  std::vector<float> x = tones({{440, 0.05}}, 2, 2);
  clip.source = media::Source::owned(x, 2, x.size() / 2, kRate);
  clip.dur = 2.0;
  t.clips.push_back(clip);
  g.tracks.push_back(t);
  g.end_sec = 2.0;
  media::testing::TempEnv env;
  exporter::ExportRequest req;
  req.format = "wav";
  req.sample_rate = kRate;
  req.master = true;
  req.target_lufs = -16.0f;
  req.path = (env.root() / "m.wav").string();
  std::vector<std::pair<std::string, float>> stages;
  auto out = exporter::run_export_job(
      req, g, 1.0f,
      {[&](float p, std::string_view s) { stages.emplace_back(std::string(s), p); },
       [] { return false; }});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->measured_lufs.has_value());
  EXPECT_NEAR(*out->measured_lufs, *media::buffer_loudness(x, 2, kRate), 0.05);
  // The chain's progress, then the write's.
  const auto mastering = std::find_if(stages.begin(), stages.end(),
                                      [](const auto& m) { return m.first == "Mastrar"; });
  ASSERT_NE(mastering, stages.end());
  EXPECT_NE(std::find_if(mastering, stages.end(),
                         [](const auto& m) { return m.first == "Skriver fil"; }),
            stages.end());
}

// Jobs that hold a whole range in memory ask first, and are refused with the figures instead of
// running the machine out of memory: nothing is rendered, written or registered.
TEST(MasterSong, WholeRangeJobsAreRefusedWhenMemoryIsShort) {
  struct Reset {
    ~Reset() {
      media::set_available_memory_for_testing(0);
      media::set_decode_budgets_for_testing({});
    }
  } reset;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  CommandEnv ce;
  std::string id = media::new_source_id();
  ce.registry->register_source(
      id, media::Source::owned(noise(2 * 10 * kRate, 4, 0.1f), 2, 10 * kRate, kRate));
  media::set_available_memory_for_testing(kChainWorkingBytes / 2);
  auto refused = ce.run(R"({"sourceId":")" + id + R"("})");
  EXPECT_EQ(refused.text, "err.notEnoughMemory need=0.1 free=0.0");
  EXPECT_EQ(ce.registry->size(), 1u);
  EXPECT_EQ(ce.files(), 0u);
  media::set_available_memory_for_testing(kGiB);
  ASSERT_TRUE(ce.run(R"({"sourceId":")" + id + R"("})").ok);

  // Three hours of 48 kHz stereo, mastered: 3.9 GB of floats, and as much again for the copy
  // the chain keeps when no scratch file can take it.
  CommandTable table;
  register_commands(table);
  engine::EngineGraph g;
  engine::GraphTrack t;
  engine::GraphClip clip;
  std::vector<float> x = tones({{440, 0.05}}, 1, 2);
  clip.source = media::Source::owned(x, 2, x.size() / 2, kRate);
  clip.dur = 1.0;
  t.clips.push_back(clip);
  g.tracks.push_back(t);
  g.end_sec = 3 * 3600.0;
  media::testing::TempEnv env;
  exporter::ExportRequest req;
  req.format = "wav";
  req.sample_rate = kRate;
  req.master = true;
  req.path = (env.root() / "m.wav").string();
  std::vector<std::pair<std::string, float>> stages;
  const exporter::JobHooks hooks{
      [&](float p, std::string_view s) { stages.emplace_back(std::string(s), p); },
      [] { return false; }};
  media::set_available_memory_for_testing(3 * kGiB);
  media::set_decode_budgets_for_testing({.scratch = 100 * kGiB});
  auto out = exporter::run_export_job(req, g, 1.0f, hooks);
  EXPECT_EQ(out.error(), "err.notEnoughMemory need=4.0 free=3.0");
  media::set_decode_budgets_for_testing({.scratch = 1});
  out = exporter::run_export_job(req, g, 1.0f, hooks);
  EXPECT_EQ(out.error(), "err.notEnoughMemory need=7.8 free=3.0");
  EXPECT_FALSE(fs::exists(req.path));
  for (const auto& [stage, p] : stages) EXPECT_EQ(p, 0.0f) << stage;

  // An unmastered FLAC keeps one integer per sample of the range.
  req.format = "flac";
  req.master = false;
  req.path = (env.root() / "m.flac").string();
  g.end_sec = 40 * 60.0;
  media::set_available_memory_for_testing(kGiB / 2);
  auto flac = exporter::run_export_job(req, g, 1.0f, hooks);
  EXPECT_EQ(flac.error(), "err.notEnoughMemory need=1.0 free=0.5");
  EXPECT_FALSE(fs::exists(req.path));
}

}  // namespace
}  // namespace morvane::master
