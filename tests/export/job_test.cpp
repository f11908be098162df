// export_audio through the dispatcher and the job itself: request checks, ranges, the gain rule,
// loudness against FFmpeg's reading, progress, cancellation and the mastered path.
#include "fixtures.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "app/folders.hpp"
#include "export/writers.hpp"
#include "media/pcm_scratch.hpp"
#include "support/file_size_limit.hpp"
#include "support/kick_music.hpp"

using namespace morvane;
using namespace morvane::exporter;
using namespace morvane::exporter::test;

namespace {

// Drives exports from request to finished file and compares the reported figures with what FFmpeg
// reads back. The ExportCommand tests go through the dispatcher and its JSON; the ExportJob tests
// call run_export_job with recording hooks, which see progress and can cancel. A target or a
// report adds an analysis pass before the write, and much of the file checks what that pass leaves
// behind: the gain, the scratch file and the order of stages. Testing overrides for budgets,
// encoder headroom, write failures and the master chain are shared state, so they are put back
// after use.
json::Value request(const std::string& path, const std::string& format = "wav") {
  return {{"format", format}, {"sampleRate", kRate}, {"path", path}};
}

// Uses EXPECT because a function that returns a value can't use ASSERT. After a failed call the
// caller gets an empty object instead of a parse error, and the message shows the call's text.
json::Value answer(const morvane::testing::Outcome& o) {
  EXPECT_TRUE(o.ok) << o.text;
  return o.ok ? json::Value::parse(o.text) : json::Value::object();
}

// Joins runs of the same stage into one entry. A stage that comes back later is listed again, so
// render, render, analyze-loudness, render gives three entries.
std::vector<std::string> stages(const std::vector<std::pair<std::string, double>>& p) {
  std::vector<std::string> out;
  for (const auto& [stage, value] : p)
    if (out.empty() || out.back() != stage) out.push_back(stage);
  return out;
}

// The PCM scratch files this process holds.
std::vector<std::string> own_pcm_files() {
  std::vector<std::string> out;
  // The dashes on both sides keep process 12 from matching the files of process 123.
  const std::string marker = "-" + std::to_string(::getpid()) + "-";
  // With an error code, a folder that doesn't exist yet gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pcm_dir(), ec))
    if (e.path().filename().string().find(marker) != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(ExportCommand, RefusesBadRequestsBeforeAnyWork) {
  Env env;
  TempDir dir;
  struct Case {
    json::Value req;
    std::string error;
  };
  const std::string wav = dir / "a.wav";
  // No graph is published during these cases, so a more specific error than the last one shows
  // that the request was checked before the timeline was looked at. The format is echoed in upper
  // case.
  std::vector<Case> cases = {
      {request(wav, "ogg"), "format not supported: OGG"},
      {request(wav, ""), "format not supported: "},
      {request("/x/a.wav", "flac"), "export file extension not allowed: .wav"},
      {request("relative.wav"), "path must be absolute"},
      {request(dir / "a"), "export file must have an extension"},
      {{{"format", "wav"}, {"sampleRate", 4000}, {"path", wav}}, "sample rate not supported: 4000"},
      {{{"format", "wav"}, {"sampleRate", 400000}, {"path", wav}},
       "sample rate not supported: 400000"},
      {{{"format", "wav"}, {"sampleRate", kRate}, {"bitDepth", 8}, {"path", wav}},
       "bit depth not supported: 8"},
      {request(wav), "err.nothingToExport"},  // no graph published yet
  };
  for (const Case& c : cases) {
    auto o = env.call("export_audio", c.req);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.error) << c.req.dump();
  }
  // A required field that is absent fails with its name in the message, not with one of the path
  // errors above.
  auto missing = env.call("export_audio", {{"format", "wav"}, {"sampleRate", kRate}});
  EXPECT_NE(missing.text.find("missing field `path`"), std::string::npos) << missing.text;
  EXPECT_TRUE(dir.names().empty());
}

TEST(ExportCommand, EmptyTimelineNeedsNothingToMeasureOrHasNothingToExport) {
  Env env;
  TempDir dir;
  // This graph exists but has no tracks. With a target or a report the measuring comes first and
  // fails; without either the job stops for want of anything to export.
  env.publish(engine::EngineGraph{});
  json::Value with_target = request(dir / "a.wav");
  with_target["targetLufs"] = -16;
  EXPECT_EQ(env.call("export_audio", with_target).text, "nothing to measure");
  json::Value with_report = request(dir / "a.wav");
  with_report["writeReport"] = true;
  EXPECT_EQ(env.call("export_audio", with_report).text, "nothing to measure");
  EXPECT_EQ(env.call("export_audio", request(dir / "a.wav")).text, "err.nothingToExport");
}

TEST(ExportCommand, PlainExportRendersAtTheMasterGainWithRenderProgressOnly) {
  Env env;
  TempDir dir;
  env.publish(graph_of(sine(440.0, -6.0, 0.5)));
  env.engine->master_gain = 0.5f;
  const std::string path = dir / "plain.wav";
  json::Value r = answer(env.call("export_audio", request(path, "Wav")));
  // The written file's levels are measured whatever the request: as FFmpeg reads them.
  const Ebur128Reading ff = ffmpeg_ebur128(path);
  EXPECT_NEAR(r["estimatedOutputLufs"].get<double>(), ff.lufs, 0.1);
  EXPECT_NEAR(r["truePeakDbtp"].get<double>(), ff.peak_db, 0.1);
  // -6 dBFS at a gain of 0.5, which is -6.02 dB, peaks at about -12.02 dBFS, inside the tolerance.
  EXPECT_NEAR(r["samplePeakDbfs"].get<double>(), -12.04, 0.02);
  // The measured values are checked above with tolerances. Setting them to null lets the rest of
  // the reply be compared exactly, including measuredLufs, which stays null because no analysis
  // ran.
  for (const char* measured : {"estimatedOutputLufs", "truePeakDbtp", "samplePeakDbfs"})
    r[measured] = nullptr;
  EXPECT_EQ(
      r.dump(),
      json::Value::parse(
          R"({"path":")" + path +
          R"(","format":"WAV","sampleRate":48000,"bitDepth":null,"bitrate":null,)"
          R"("durationSec":0.5,"targetLufs":null,"measuredLufs":null,)"
          R"("estimatedOutputLufs":null,"truePeakDbtp":null,"appliedGainDb":-6.020599913279624,)"
          R"("limiter":false,"chapters":0,"chaptersWritten":false,"chaptersText":null,)"
          R"("reportTextPath":null,"reportJsonPath":null,"samplePeakDbfs":null,"clippedSamples":0})")
          .dump());
  const auto p = env.progress();
  EXPECT_EQ(stages(p), (std::vector<std::string>{"render", "done"}));
  EXPECT_EQ(p.front().second, 0.0);
  EXPECT_EQ(p[p.size() - 2], (std::pair<std::string, double>{"render", 100.0}));
  EXPECT_EQ(p.back(), (std::pair<std::string, double>{"done", 100.0}));
  // Without a bit depth in the request a WAV comes out as 24-bit; 0.5 s at 48 kHz is 24000 frames.
  EXPECT_EQ(probe(path, "stream=codec_name,duration_ts"), "pcm_s24le\n24000\n");

  // The array form of the request, and M4A of a range at an ".aac" path.
  json::Value arr = {"aac",   kRate,   nullptr, 128, nullptr, nullptr,      nullptr,
                     nullptr, nullptr, nullptr, 0.1, 0.4,     dir / "x.aac"};
  // Its own channel keeps these progress messages apart from those of the first export.
  json::Value a = answer(env.call("export_audio", arr, 2));
  EXPECT_EQ(a["format"], "AAC");
  EXPECT_EQ(a["bitrate"], 128);
  EXPECT_EQ(probe(dir / "x.aac", "stream=codec_name"), "aac\n");
  // The container follows the AAC format, not the path's extension.
  EXPECT_EQ(probe(dir / "x.aac", "format_tags=major_brand"), "M4A \n");
  EXPECT_NEAR(std::stod(probe(dir / "x.aac", "format=duration")), 0.3, 0.001);
  // A master gain of 0 has no decibel value: 0.
  env.engine->master_gain = 0.0f;
  EXPECT_EQ(answer(env.call("export_audio", request(dir / "z.wav"), 3))["appliedGainDb"], 0.0);
}

TEST(ExportCommand, RangesAreClampedToTheTimeline) {
  Env env;
  TempDir dir;
  env.publish(graph_of(sine(440.0, -6.0, 20.0)));
  struct Case {
    json::Value start, end;
    double duration;
    int64_t frames;
  };
  // An empty range (5 to 5) and one without an end both mean the whole 20 s. Otherwise each end is
  // pulled into the timeline: -3 to 10 becomes 0 to 10, and 12.5 to 99 becomes 12.5 to 20, which
  // is 7.5 s or 360000 frames.
  for (const Case& c : {Case{5, 5, 20.0, 960000}, Case{5, nullptr, 20.0, 960000},
                        Case{-3, 10, 10.0, 480000}, Case{12.5, 99, 7.5, 360000}}) {
    json::Value req = request(dir / "r.wav");
    req["rangeStart"] = c.start;
    req["rangeEnd"] = c.end;
    json::Value r = answer(env.call("export_audio", req));
    EXPECT_DOUBLE_EQ(r["durationSec"].get<double>(), c.duration) << req.dump();
    EXPECT_EQ(probe(dir / "r.wav", "stream=duration_ts"), std::to_string(c.frames) + "\n");
  }
}

TEST(ExportJob, GainRuleMeetsTheTargetUnderTheGuardOrTheClamps) {
  TempDir dir;
  // -20 LUFS with a true peak of 0.5: a 1 kHz sine of 0.1 (-20 LUFS in stereo) with one
  // sample of 0.5.
  std::vector<float> s = sine(1000.0, -20.0, 10.0);
  // Frame 48000, one second in, on both channels. One sample raises the peak to -6.02 dB and
  // hardly moves the loudness.
  s[2 * 48000] = s[2 * 48000 + 1] = 0.5f;
  const engine::EngineGraph g = graph_of(s);
  Recorder rec;
  ExportRequest req;
  req.format = "wav";
  req.sample_rate = kRate;
  req.path = dir / "g.wav";
  req.target_lufs = -14.0f;
  auto r = run_export_job(req, g, 1.0f, rec.hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(*r->measured_lufs, -20.0, 0.05);
  // Going from -20 to -14 LUFS asks for 6 dB, but the peak at -6.02 may rise only to -1, so the
  // gain stops at 5.02 dB.
  EXPECT_NEAR(r->applied_gain_db, 5.02, 0.03);
  // Measured on the audio written: the guard's -1 dBTP, the loudness the gain gave.
  EXPECT_NEAR(*r->true_peak_dbtp, -1.0, 0.01);
  EXPECT_NEAR(*r->estimated_output_lufs, *r->measured_lufs + r->applied_gain_db, 0.01);

  req.limiter = true;
  // With the limiter on, the peak no longer holds the gain back and the clamps show. A target of
  // 20 asks for 40 dB and gets 24.08, a factor of 16; a target of -60 asks for -40 dB and gets
  // -26.02, a factor of 0.05.
  for (auto [target, db] : {std::pair{20.0f, 24.08}, std::pair{-60.0f, -26.02}}) {
    req.target_lufs = target;
    auto lim = run_export_job(req, g, 1.0f, rec.hooks());
    ASSERT_TRUE(lim.ok()) << lim.error();
    EXPECT_NEAR(lim->applied_gain_db, db, 0.005) << target;
    // The true peak of the file as written (the limiter's clamp at +24 dB makes inter-sample
    // peaks over its -1 dBFS), as FFmpeg's meter reads it too.
    const Ebur128Reading ff = ffmpeg_ebur128(req.path);
    EXPECT_NEAR(*lim->true_peak_dbtp, ff.peak_db, 0.2) << target;
    EXPECT_NEAR(*lim->estimated_output_lufs, ff.lufs, 0.2) << target;
  }
}

TEST(ExportJob, LoudnessAndTruePeakAgreeWithFfmpeg) {
  TempDir dir;
  std::vector<float> bursts;
  for (int k = 0; k < 6; ++k) {
    // The level alternates between -10 and -40 dBFS. The quiet parts fall under the relative gate
    // of the loudness measure, so a meter without gating would disagree with FFmpeg.
    std::vector<float> part = sine(700.0, k % 2 == 0 ? -10.0 : -40.0, 1.5);
    bursts.insert(bursts.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    std::vector<float> signal;
  };
  std::vector<Case> cases = {{"sine1k-23", sine(1000.0, -23.0, 12.0)},
                             {"sine997-1", sine(997.0, -1.0, 12.0)},
                             {"pink", pink_noise(12.0)},
                             {"bursts", bursts}};
  for (const Case& c : cases) {
    ExportRequest req;
    req.format = "WAV";
    req.bit_depth = 32;
    req.sample_rate = kRate;
    req.write_report = true;  // measures at unity gain
    req.path = dir / (std::string(c.name) + ".wav");
    Recorder rec;
    auto r = run_export_job(req, graph_of(c.signal), 1.0f, rec.hooks());
    ASSERT_TRUE(r.ok()) << r.error();
    const Ebur128Reading ff = ffmpeg_ebur128(req.path);
    EXPECT_NEAR(*r->measured_lufs, ff.lufs, 0.1) << c.name;
    EXPECT_NEAR(*r->true_peak_dbtp, ff.peak_db, 0.1) << c.name;
    // Measured at unity and rendered at a master gain of 1, the two figures must coincide.
    EXPECT_NEAR(*r->estimated_output_lufs, *r->measured_lufs, 1e-6);
  }
  // +0.5, +0.5, -0.5, -0.5: a quarter-rate sine whose peaks (0.707) fall between samples.
  std::vector<float> q(2 * kRate * 4);
  // Integer division makes pairs: frames 0 and 1 are +0.5, 2 and 3 are -0.5, then it repeats.
  for (size_t i = 0; i < q.size() / 2; ++i) q[2 * i] = q[2 * i + 1] = (i / 2) % 2 ? -0.5f : 0.5f;
  ExportRequest req;
  req.format = "wav";
  req.sample_rate = kRate;
  req.write_report = true;
  req.path = dir / "quarter.wav";
  Recorder rec;
  auto r = run_export_job(req, graph_of(q), 1.0f, rec.hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  // The true peak is 0.707, about -3.01 dB, while the samples themselves reach just -6.02 dB. The
  // bounds therefore reject a meter that looks at samples alone.
  EXPECT_GT(*r->true_peak_dbtp, -3.4);
  EXPECT_LT(*r->true_peak_dbtp, -2.8);
}

TEST(ExportJob, ReportWithoutTargetMeasuresAtUnityAndRendersAtTheMasterGain) {
  TempDir dir;
  ExportRequest req;
  req.format = "flac";
  req.sample_rate = kRate;
  req.write_report = true;
  req.path = dir / "rep.flac";
  Recorder rec;
  auto r = run_export_job(req, graph_of(pink_noise(3.0)), 0.5f, rec.hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  // The analysis ignores the master gain and the render applies it, so the file lies 6.02 dB below
  // the measured loudness.
  EXPECT_NEAR(*r->estimated_output_lufs, *r->measured_lufs + 20.0 * std::log10(0.5), 1e-3);
  EXPECT_NEAR(r->applied_gain_db, -6.0206, 1e-4);
  // Analysis 0 to 25, then the render up to 100, rising all the way.
  EXPECT_EQ(
      stages(std::vector<std::pair<std::string, double>>(rec.messages.begin(), rec.messages.end())),
      (std::vector<std::string>{"render", "analyze-loudness", "render", "done"}));
  for (const auto& [stage, p] : rec.messages)
    if (stage == "analyze-loudness") {
      EXPECT_LE(p, 25.0f);
    }
  // Progress may stand still between two messages but must not fall, not even where the stage
  // changes from analysis to render.
  for (size_t i = 1; i < rec.messages.size(); ++i)
    EXPECT_GE(rec.messages[i].second, rec.messages[i - 1].second);
  EXPECT_EQ(rec.messages[rec.messages.size() - 2],
            (std::pair<std::string, float>{"render", 100.0f}));
  ASSERT_TRUE(r->report_text_path && r->report_json_path);
  EXPECT_EQ(*r->report_text_path, req.path + ".report.txt");
}

TEST(ExportJob, CancellingLeavesTheEarlierFileAndNoPartialFile) {
  TempDir dir;
  const engine::EngineGraph g = graph_of(pink_noise(6.0));
  ExportRequest req;
  req.format = "wav";
  req.bit_depth = 16;
  req.sample_rate = kRate;
  req.path = dir / "take.wav";
  Recorder rec;
  ASSERT_TRUE(run_export_job(req, g, 1.0f, rec.hooks()).ok());
  const std::string first = read_bytes(req.path);
  // 16-bit twice: the same bytes.
  ASSERT_TRUE(run_export_job(req, g, 1.0f, rec.hooks()).ok());
  EXPECT_EQ(read_bytes(req.path), first);

  // Cancelled in the middle of the render (after three chunks), during the analysis, and while
  // the mix the analysis kept is written (36 chunks of analysis): the PCM scratch file goes too.
  struct Case {
    bool analysis;
    int chunks;
    const char* stage;
  };
  const auto pcm_before = own_pcm_files();
  for (const Case& c : {Case{false, 3, "render"}, Case{true, 3, "analyze-loudness"},
                        Case{true, 40, "render"}}) {
    int tests = 0;
    Recorder cancel;
    // Each poll of the hook counts as one chunk. With 3 the fourth poll answers true, and so does
    // every later one, so the job can't slip past the cancellation.
    cancel.cancel_when = [&] { return ++tests > c.chunks; };
    // A target is what makes the job run its analysis; without one it goes straight to the render.
    req.target_lufs = c.analysis ? std::optional<float>(-16.0f) : std::nullopt;
    // The gain differs from that of the first export, so a cancelled plain render that still
    // replaced the file would show in its bytes.
    auto r = run_export_job(req, g, 0.3f, cancel.hooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(read_bytes(req.path), first);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"take.wav"});
    // The last message names the stage the job was in when it stopped, which proves that the
    // cancellation hit the pass meant by the case.
    EXPECT_EQ(cancel.messages.back().first, c.stage) << c.chunks;
    EXPECT_EQ(own_pcm_files(), pcm_before);
  }
}

TEST(ExportJob, MixKeptByTheAnalysisWritesTheSameFileAsRenderingAgain) {
  TempDir dir;
  const engine::EngineGraph g = graph_of(pink_noise(3.0));
  const auto pcm_before = own_pcm_files();
  for (bool limiter : {false, true}) {
    ExportRequest req;
    req.format = "wav";
    req.sample_rate = kRate;
    req.bit_depth = 24;
    req.target_lufs = -12.0f;
    req.limiter = limiter;
    req.range_start = 0.37;
    req.range_end = 2.61;
    // How many scratch files the job holds while it writes.
    size_t held = 0;
    // Looks for the scratch file after 30 percent, when the analysis is over, so a file held just
    // while measuring would not count.
    const JobHooks hooks{[&](float p, std::string_view stage) {
                           if (stage == "render" && p > 30.0f)
                             held = std::max(held, own_pcm_files().size() - pcm_before.size());
                         },
                         [] { return false; }};
    req.path = dir / "kept.wav";
    auto kept = run_export_job(req, g, 0.7f, hooks);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(held, 1u);
    EXPECT_EQ(own_pcm_files(), pcm_before);
    // No room in the scratch folder: the tracks are rendered again for the write.
    media::set_decode_budgets_for_testing({1, 0});
    held = 0;
    req.path = dir / "rendered.wav";
    auto rendered = run_export_job(req, g, 0.7f, hooks);
    // Restored before the assertion below, which returns from the test on failure and would leave
    // the budget set for later tests.
    media::set_decode_budgets_for_testing({});
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    EXPECT_EQ(held, 0u);
    // Byte equality means that the kept mix loses nothing: range, gain, limiter and conversion to
    // 24 bits come out the same on both ways.
    EXPECT_EQ(read_bytes(dir / "kept.wav"), read_bytes(dir / "rendered.wav")) << limiter;
    EXPECT_EQ(kept->estimated_output_lufs, rendered->estimated_output_lufs);
    EXPECT_EQ(kept->true_peak_dbtp, rendered->true_peak_dbtp);
  }
}

TEST(ExportJob, FlacLongerThanItsLimitIsRefusedBeforeRendering) {
  TempDir dir;
  engine::EngineGraph g;
  g.tracks.emplace_back();
  // 130000001 frames at 8 kHz, about four and a half hours. The timeline gets its length from
  // end_sec and one empty track, so no audio has to be held in memory.
  g.end_sec = 130000001.0 / 8000.0;
  ExportRequest req;
  req.format = "FLAC";
  req.sample_rate = 8000;
  req.path = dir / "long.flac";
  Recorder rec;
  auto r = run_export_job(req, g, 1.0f, rec.hooks());
  EXPECT_EQ(r.error(), "err.flacTooLong");
  EXPECT_TRUE(dir.names().empty());
}

TEST(ExportJob, MasteredExportRunsTheChainAndWritesAfterIt) {
  TempDir dir;
  ExportRequest req;
  req.format = "wav";
  req.sample_rate = kRate;
  req.master = true;
  req.limiter = true;
  req.path = dir / "m.wav";
  const engine::EngineGraph g = graph_of(sine(440.0, -12.0, 2.0));
  Recorder rec;
  // Installing null removes the chain, and a mastered export then fails with a message.
  install_master_chain(nullptr);
  EXPECT_EQ(run_export_job(req, g, 1.0f, rec.hooks()).error(), "mastering chain not available");

  float target_seen = 0.0f;
  // Stands in for the chain: checks what the job passes, reports progress in steps and halves the
  // samples, so its effect can be measured in the file.
  install_master_chain([&](std::span<float> s, uint32_t ch, uint32_t rate, float target,
                           float ceiling, float strength, float top_hz,
                           const std::function<void(float)>& progress,
                           const std::function<bool()>&) -> Result<ChainFigures> {
    EXPECT_EQ(ch, 2u);
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(ceiling, -1.0f);
    EXPECT_EQ(strength, 0.7f);
    EXPECT_EQ(top_hz, 0.0f);  // a WAV keeps the chain's own band
    target_seen = target;
    for (float p : {5.0f, 20.0f, 45.0f, 58.0f, 70.0f, 80.0f, 99.0f}) progress(p);
    for (float& x : s) x *= 0.5f;
    // The first figure is the loudness before the chain and becomes measured_lufs. The other two
    // are deliberately far from the audio, which peaks near -18 dBTP after the halving, so
    // repeating them as the file's figures would fail the comparison with FFmpeg.
    return ChainFigures{-18.5f, -14.25, -1.5};
  });
  auto r = run_export_job(req, g, 1.0f, rec.hooks());
  // Removed before the assertion, since the chain refers to local variables of this test and must
  // not outlive it.
  install_master_chain(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // The request has no target, so the chain gets -14 while the result still reports none.
  EXPECT_EQ(target_seen, -14.0f);
  EXPECT_FALSE(r->target_lufs.has_value());
  EXPECT_EQ(*r->measured_lufs, -18.5);
  // The figures of the file written, as FFmpeg reads them.
  const Ebur128Reading ff = ffmpeg_ebur128(req.path);
  EXPECT_NEAR(*r->estimated_output_lufs, ff.lufs, 0.1);
  EXPECT_NEAR(*r->true_peak_dbtp, ff.peak_db, 0.1);
  EXPECT_EQ(r->applied_gain_db, 0.0);
  // Render to 40, the chain to 76, the write to 100.
  std::vector<std::pair<std::string, float>> chain;
  for (const auto& m : rec.messages)
    if (m.first == "Mastrar") chain.push_back(m);
  std::vector<std::pair<std::string, float>> want = {{"Mastrar", 40.0f}};
  // The chain's 0 to 100 is mapped onto 40 to 76: a reported 5 shows as 41.8 and 99 as 75.64.
  for (float p : {5.0f, 20.0f, 45.0f, 58.0f, 70.0f, 80.0f, 99.0f})
    want.emplace_back("Mastrar", 40.0f + 0.36f * p);
  EXPECT_EQ(chain, want);
  EXPECT_EQ(stages(std::vector<std::pair<std::string, double>>(rec.messages.begin(),
                                                               rec.messages.end())),
            (std::vector<std::string>{"render", "Mastrar", "Skriver fil", "done"}));
  for (size_t i = 1; i < rec.messages.size(); ++i)
    EXPECT_GE(rec.messages[i].second, rec.messages[i - 1].second);
  EXPECT_EQ(rec.messages.back(), (std::pair<std::string, float>{"done", 100.0f}));
  EXPECT_EQ(probe(req.path, "stream=codec_name,duration_ts"), "pcm_s24le\n96000\n");
}

namespace {

// The stages of a recorder's messages, each run once.
std::vector<std::string> stages_of(const Recorder& rec) {
  return stages(std::vector<std::pair<std::string, double>>(rec.messages.begin(),
                                                            rec.messages.end()));
}

// A loud M4A under the limiter that needs its second encode: no headroom left for the encoder.
ExportRequest two_encode_request(const std::string& path) {
  ExportRequest req;
  req.format = "M4A";
  req.sample_rate = kRate;
  req.bitrate = 128;
  req.target_lufs = -9.0f;
  req.limiter = true;
  req.path = path;
  return req;
}

// Takes the encoder headroom away for as long as the object lives. The destructor restores the
// default even when an ASSERT leaves the test early.
struct NoEncoderHeadroom {
  NoEncoderHeadroom() { set_encoder_headroom_for_testing(0.0); }
  ~NoEncoderHeadroom() { set_encoder_headroom_for_testing(std::nullopt); }
};

}  // namespace

TEST(ExportJob, ProgressRisesThroughEveryPassAndNamesIt) {
  TempDir dir;
  NoEncoderHeadroom none;
  const engine::EngineGraph g = graph_of(morvane::testing::kick_music(kRate, 8.0));
  Recorder rec;
  auto r = run_export_job(two_encode_request(dir / "p.m4a"), g, 1.0f, rec.hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  // Analysis, the limited loudness found, the encode (read back as it goes), the gain found
  // again and the second encode: every pass moves the value, none jumps far.
  EXPECT_EQ(stages_of(rec),
            (std::vector<std::string>{"render", "analyze-loudness", "limit-loudness", "encode",
                                      "limit-loudness", "encode-again", "done"}));
  // Counts messages by stage name, so both limit-loudness passes add to the same entry.
  std::map<std::string, size_t> per_stage;
  for (size_t i = 1; i < rec.messages.size(); ++i) {
    EXPECT_GE(rec.messages[i].second, rec.messages[i - 1].second) << i;
    EXPECT_LE(rec.messages[i].second - rec.messages[i - 1].second, 6.0f) << i;
    ++per_stage[rec.messages[i].first];
  }
  for (const char* stage : {"analyze-loudness", "limit-loudness", "encode", "encode-again"})
    EXPECT_GE(per_stage[stage], 8u) << stage;
  EXPECT_EQ(rec.messages.back(), (std::pair<std::string, float>{"done", 100.0f}));
}

TEST(ExportJob, CancelOrAFullDiskDuringEitherEncodeKeepsTheOldFileByteForByte) {
  TempDir dir;
  NoEncoderHeadroom none;
  const engine::EngineGraph g = graph_of(morvane::testing::kick_music(kRate, 6.0));
  const ExportRequest req = two_encode_request(dir / "song.m4a");
  Recorder clean;
  ASSERT_TRUE(run_export_job(req, g, 1.0f, clean.hooks()).ok());
  const auto st = stages_of(clean);
  // Without this check the encode-again cases below could pass without a second encode ever having
  // run.
  ASSERT_NE(std::find(st.begin(), st.end(), "encode-again"), st.end());
  // The user's file: an older export at another gain.
  ASSERT_TRUE(run_export_job(req, graph_of(morvane::testing::kick_music(kRate, 3.0)), 0.5f,
                             clean.hooks())
                  .ok());
  // Shorter and quieter than what the faulty runs would write, so a replaced file can't go
  // unnoticed.
  const std::string old = read_bytes(req.path);
  const auto pcm_before = own_pcm_files();

  enum class Fault { kCancel, kNoSpace, kTooBig };
  for (const char* during : {"encode", "encode-again"})
    for (Fault fault : {Fault::kCancel, Fault::kNoSpace, Fault::kTooBig}) {
      SCOPED_TRACE(std::string(during) + " " + std::to_string(static_cast<int>(fault)));
      bool cancel = false;
      int seen = 0;
      std::optional<morvane::testing::ScopedFileSizeLimit> limit;
      // A full disk: the file of that encode (the first or the second made) fails past 16 KiB.
      if (fault == Fault::kNoSpace)
        PendingFile::fail_writes_for_testing(std::string(during) == "encode" ? 0 : 1, 16384,
                                             ENOSPC);
      const JobHooks hooks{[&](float, std::string_view stage) {
                             // Acts on the fourth message of the chosen stage, when that encode is
                             // already under way.
                             if (stage != during || ++seen != 4) return;
                             if (fault == Fault::kCancel) cancel = true;
                             if (fault == Fault::kTooBig) limit.emplace(4096);
                           },
                           [&] { return cancel; }};
      auto r = run_export_job(req, g, 1.0f, hooks);
      // Both faults are lifted before the assertions, so that neither a failed check nor the next
      // case meets them.
      limit.reset();
      PendingFile::fail_writes_for_testing(-1, 0, 0);
      ASSERT_FALSE(r.ok());
      // The stage under test was really entered. An injected write failure may end it before the
      // fourth message, so one is enough.
      EXPECT_GE(seen, 1);
      if (fault == Fault::kCancel) {
        EXPECT_EQ(r.error(), "cancelled");
      } else {
        EXPECT_NE(r.error(), "cancelled");
      }
      EXPECT_EQ(read_bytes(req.path), old);
      EXPECT_EQ(dir.names(), std::vector<std::string>{"song.m4a"});
      EXPECT_EQ(own_pcm_files(), pcm_before);
    }
}

TEST(ExportJob, ARawExportThatClipsSaysSoAndAFloatOneKeepsThePeak) {
  TempDir dir;
  // Pink noise with a sample peak of +5 dBFS.
  std::vector<float> hot = pink_noise(4.0);
  float peak = 0.0f;
  for (float x : hot) peak = std::max(peak, std::fabs(x));
  // Dividing by the measured peak and multiplying by 1.778, which is +5 dB, puts the largest
  // sample exactly at that level.
  for (float& x : hot) x *= static_cast<float>(std::pow(10.0, 5.0 / 20.0)) / peak;
  const engine::EngineGraph g = graph_of(hot);
  for (uint16_t bits : {uint16_t{24}, uint16_t{16}, uint16_t{32}}) {
    SCOPED_TRACE(bits);
    ExportRequest req;
    req.format = "WAV";
    req.bit_depth = bits;
    req.sample_rate = kRate;
    req.write_report = true;
    req.path = dir / ("raw" + std::to_string(bits) + ".wav");
    Recorder rec;
    auto r = run_export_job(req, g, 1.0f, rec.hooks());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->sample_peak_dbfs);
    // The same +5 dBFS for every bit depth: the peak is that of the mix before integers cut it to
    // full scale.
    EXPECT_NEAR(*r->sample_peak_dbfs, 5.0, 0.01);
    // What FFmpeg reads of the file: held at full scale in integers, the peak kept in floats
    // (the squared tops of a clipped file read a little higher by FFmpeg's resampler than by
    // libebur128's filter).
    const Ebur128Reading ff = ffmpeg_ebur128(req.path);
    EXPECT_NEAR(*r->true_peak_dbtp, ff.peak_db, bits == 32 ? 0.1 : 0.35);
    EXPECT_GT(ff.peak_db, 0.0);
    size_t beyond = 0;
    // Counts samples, not frames, so a frame over full scale on both channels adds two.
    // clipped_samples must use the same count and the same strict limit.
    for (float x : hot) beyond += std::fabs(x) > 1.0f;
    const std::string report = read_bytes(req.path + ".report.txt");
    if (bits == 32) {
      EXPECT_EQ(r->clipped_samples, 0u);
      EXPECT_EQ(report.find("clipped"), std::string::npos);
    } else {
      EXPECT_EQ(r->clipped_samples, beyond);
      EXPECT_GT(beyond, 1000u);
      EXPECT_NE(report.find("samples clipped, peak +5.0 dBFS: export as 32-bit float or turn on "
                            "the limiter"),
                std::string::npos)
          << report;
    }
  }
}

TEST(ExportJob, TheScratchBudgetCountsTheExportOnTheSameFileSystem) {
  // The export beside the PCM folder: one file system.
  const fs::path beside = pcm_dir().parent_path() / ("export-budget-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(beside, ec);
  ASSERT_FALSE(ec) << ec.message();
  const engine::EngineGraph g = graph_of(pink_noise(3.0));
  const auto pcm_before = own_pcm_files();
  // 3 s of stereo floats: 1152000 bytes.
  const uint64_t scratch = 3 * kRate * 2 * sizeof(float);
  // Scratch and export take 2304000 bytes together. The first budget, 3456000, holds both; the
  // second, 1440000, holds the scratch with 288000 to spare, too little for the export.
  for (auto [budget, kept] : {std::pair{scratch + 2 * scratch, true},
                              std::pair{scratch + scratch / 4, false}}) {
    ExportRequest req;
    req.format = "wav";
    req.bit_depth = 32;  // as large as the scratch
    req.sample_rate = kRate;
    req.target_lufs = -16.0f;
    req.path = (beside / "out.wav").string();
    size_t held = 0;
    const JobHooks hooks{[&](float, std::string_view stage) {
                           if (stage == "render")
                             held = std::max(held, own_pcm_files().size() - pcm_before.size());
                         },
                         [] { return false; }};
    media::set_decode_budgets_for_testing({budget, 0});
    auto r = run_export_job(req, g, 1.0f, hooks);
    media::set_decode_budgets_for_testing({});
    ASSERT_TRUE(r.ok()) << r.error();
    // Both fit: the mix is kept for the write; only the scratch fits: it is rendered twice.
    EXPECT_EQ(held, kept ? 1u : 0u) << budget;
    // Whichever way the mix reaches the writer, the target loudness must be met.
    EXPECT_NEAR(*r->estimated_output_lufs, -16.0, 0.05);
  }
  // This folder is not a TempDir, so it is removed by hand.
  fs::remove_all(beside, ec);
}
