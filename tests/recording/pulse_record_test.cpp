// Records from a PulseAudio null sink's monitor while a tone plays into that sink. Runs against
// the private daemon of tests/with-pulseaudio.sh.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "playback/output_device.hpp"
#include "playback/render_ahead.hpp"
#include "recording/journal.hpp"

#include "support.hpp"

namespace morvane::recording {
namespace {

using fixtures::Rig;
using namespace std::chrono_literals;

// A mono 44.1 kHz null sink whose monitor serves as the microphone.
struct MicSink {
  int module = -1;
  MicSink() {
    FILE* p = popen(
        "pactl load-module module-null-sink sink_name=mic_sink rate=44100 channels=1 "
        "norewinds=1 sink_properties=device.description=MicSink",
        "r");
    if (p) {
      if (fscanf(p, "%d", &module) != 1) module = -1;
      pclose(p);
    }
  }
  ~MicSink() {
    if (module >= 0)
      (void)!std::system(("pactl unload-module " + std::to_string(module)).c_str());
  }
};

TEST(PulseRecording, RecordsAToneFromAMonitorSource) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/with-pulseaudio.sh";
  MicSink sink;
  ASSERT_GE(sink.module, 0);
  Rig rig;
  audio_io::set_host(nullptr);  // the real PulseAudio host from here on

  // A 440 Hz tone at half scale into the sink.
  auto devices = audio_io::host_ptr()->devices();
  ASSERT_TRUE(devices.ok());
  audio_io::DevicePtr out;
  for (auto& d : *devices)
    if (!d->is_input() && d->name().ok() && *d->name() == "MicSink") out = d;
  ASSERT_TRUE(out);
  double phase = 0;
  auto play = out->build_output_stream(
      {1, 44100, 0}, audio_io::SampleFormat::F32,
      [&phase](void* data, size_t n) {
        float* f = static_cast<float*>(data);
        for (size_t i = 0; i < n; ++i) {
          f[i] = static_cast<float>(0.5 * std::sin(phase));
          phase += 2 * std::numbers::pi * 440.0 / 44100.0;
        }
      },
      nullptr);
  ASSERT_TRUE(play.ok()) << play.error();
  ASSERT_TRUE((*play)->play().ok());

  auto listed = json::parse(rig.call("list_input_devices").text, false).value();
  bool found = false;
  for (const auto& n : listed) found = found || n == "Monitor of MicSink";
  ASSERT_TRUE(found) << listed.dump();

  json::Value args = json::Value::object();
  args["device"] = "Monitor of MicSink";
  auto started = rig.call("start_recording", args);
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "\"Monitor of MicSink\"");
  std::this_thread::sleep_for(3s);
  auto status = json::parse(rig.call("recording_status").text, false).value();
  EXPECT_NEAR(status["peak"].get<double>(), 0.5, 0.02);
  auto stopped = rig.call("stop_recording");
  ASSERT_TRUE(stopped.ok) << stopped.text;
  play->reset();

  auto info = json::parse(stopped.text, false).value();
  EXPECT_EQ(info["sampleRate"], 44100);
  EXPECT_EQ(info["channels"], 1);
  const double dur = info["durationSec"].get<double>();
  EXPECT_NEAR(dur, 3.0, 0.25);

  auto source = rig.registry->get_source(info["id"]);
  ASSERT_TRUE(source);
  auto s = source->samples();
  ASSERT_EQ(s.size(), static_cast<size_t>(dur * 44100 + 0.5));
  // The middle second: the tone's level and its pitch by zero crossings.
  float peak = 0;
  size_t crossings = 0;
  const size_t from = s.size() / 2 - 22050, to = s.size() / 2 + 22050;
  for (size_t i = from; i < to; ++i) {
    peak = std::max(peak, std::fabs(s[i]));
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  EXPECT_NEAR(crossings / 2.0, 440.0, 3.0);

  // The file holds the same samples at the same rate.
  std::ifstream in(info["path"].get<std::string>(), std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(bytes.size(), 58 + s.size() * 4);
  uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(std::memcmp(bytes.data() + 58, s.data(), s.size() * 4), 0);
}

// A 48 kHz stereo null sink: the click track plays into it and its monitor is recorded.
struct ClickSink {
  int module = -1;
  ClickSink() {
    FILE* p = popen(
        "pactl load-module module-null-sink sink_name=click_sink rate=48000 channels=2 "
        "norewinds=1 sink_properties=device.description=ClickSink",
        "r");
    if (p) {
      if (fscanf(p, "%d", &module) != 1) module = -1;
      pclose(p);
    }
  }
  ~ClickSink() {
    if (module >= 0)
      (void)!std::system(("pactl unload-module " + std::to_string(module)).c_str());
  }
};

// Clicks of 2 ms at 0.8 every half second from 0.25 s, 12 s long.
constexpr double kFirstClick = 0.25, kClickEvery = 0.5;
std::unique_ptr<engine::EngineGraph> click_graph() {
  const uint32_t rate = 48000;
  const size_t frames = 12 * rate;
  std::vector<float> s(2 * frames, 0.0f);
  for (double t = kFirstClick; t < 12.0; t += kClickEvery) {
    const auto at = static_cast<size_t>(std::llround(t * rate));
    for (size_t i = at; i < at + 96 && i < frames; ++i) s[2 * i] = s[2 * i + 1] = 0.8f;
  }
  auto g = std::make_unique<engine::EngineGraph>();
  engine::GraphTrack t;
  engine::GraphClip c;
  c.source = media::Source::owned(std::move(s), 2, frames, rate);
  c.dur = 12.0;
  c.key = 3;
  t.clips.push_back(c);
  g->tracks.push_back(std::move(t));
  g->end_sec = 12.0;
  return g;
}

// The timeline times of the clicks in a take whose first sample stands at `start`.
std::vector<double> click_times(const media::Source& take, double start) {
  std::vector<double> at;
  const auto s = take.samples();
  const size_t ch = take.channels();
  size_t quiet = 0;
  for (size_t f = 0; f < s.size() / ch; ++f) {
    const float v = std::fabs(s[f * ch]);
    if (v > 0.4f && quiet > 480) at.push_back(start + static_cast<double>(f) / take.sample_rate());
    quiet = v > 0.4f ? 0 : quiet + 1;
  }
  return at;
}

TEST(PulseRecording, TakesLandInSyncWithWhatPlayed) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/with-pulseaudio.sh";
  ClickSink sink;
  ASSERT_GE(sink.module, 0);
  Rig rig;
  audio_io::set_host(nullptr);
  auto devices = audio_io::host_ptr()->devices();
  ASSERT_TRUE(devices.ok());
  audio_io::DevicePtr out;
  for (auto& d : *devices)
    if (!d->is_input() && d->name().ok() && *d->name() == "ClickSink") out = d;
  ASSERT_TRUE(out);
  rig.engine->publish_graph(click_graph());
  auto stream = playback::build_output_stream(*out, {2, 48000, 0}, audio_io::SampleFormat::F32,
                                              rig.engine);
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  json::Value args = json::Value::object();
  args["device"] = "Monitor of ClickSink";

  // A dropout of the output (on a loaded machine) plays everything after it later, while the take
  // keeps every frame it captured: its later clicks can then land off the played ones by the
  // dropout. Such a take, and only one whose output dropped out, is recorded again, up to three
  // times; when the output dropped out in every take, this machine cannot judge the sync.
  playback::RenderAhead* ahead = playback::render_ahead_of(**stream);
  ASSERT_NE(ahead, nullptr);
  auto dropouts = [&] { return ahead->underruns() + (*stream)->underflows(); };
  int dropped_takes = 0;
  // Records one take; answers false when it should be recorded again.
  auto take_one = [&](const char* mode, bool punch) -> bool {
    rig.engine->playing = false;
    std::this_thread::sleep_for(300ms);
    if (!punch) {  // the transport plays, recording starts on the way
      rig.engine->pending_seek_us = 0;
      rig.engine->playing = true;
      std::this_thread::sleep_for(700ms);
    }
    const uint64_t before = dropouts();
    EXPECT_TRUE(rig.call("start_recording", args).ok);
    if (punch) {  // recording starts first, then the transport plays from the punch-in point
      std::this_thread::sleep_for(200ms);
      rig.engine->position_sec = 6.0;
      rig.engine->pending_seek_us = 6'000'000;
      rig.engine->playing = true;
    }
    std::this_thread::sleep_for(2500ms);
    const testing::Outcome stopped = rig.call("stop_recording");
    rig.engine->playing = false;
    EXPECT_TRUE(stopped.ok) << stopped.text;
    if (!stopped.ok) return true;
    const bool dropped = dropouts() != before;
    dropped_takes += dropped ? 1 : 0;
    auto info = json::parse(stopped.text, false).value();
    const json::Value& sync = info["sync"];
    EXPECT_TRUE(sync["captureStartSec"].is_number()) << mode << ": " << stopped.text;
    if (!sync["captureStartSec"].is_number()) return true;
    EXPECT_GE(sync["outputLatencySec"].get<double>(), 0.0) << mode;
    EXPECT_GE(sync["inputLatencySec"].get<double>(), 0.0) << mode;
    auto take = rig.registry->get_source(info["id"]);
    EXPECT_TRUE(take);
    if (!take) return true;
    const auto clicks = click_times(*take, sync["captureStartSec"].get<double>());
    double worst = 0;
    for (double t : clicks) {
      const double played = kFirstClick + kClickEvery * std::round((t - kFirstClick) / kClickEvery);
      worst = std::max(worst, std::fabs(t - played));
    }
    if (worst > 0.010 && dropped) return false;
    EXPECT_GE(clicks.size(), 3u) << mode;
    for (double t : clicks) {
      const double played = kFirstClick + kClickEvery * std::round((t - kFirstClick) / kClickEvery);
      EXPECT_NEAR(t, played, 0.010) << mode << ": a recorded click against the played one"
                                    << (dropped ? " (the output dropped out in this take)" : "");
    }
    return true;
  };
  for (const auto& [mode, punch] : {std::pair{"normal", false}, std::pair{"punch", true}}) {
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) done = take_one(mode, punch);
    if (!done) GTEST_SKIP() << mode << ": the output dropped out in every take (a loaded machine)";
  }
  if (dropped_takes > 0) std::printf("the output dropped out in %d take(s)\n", dropped_takes);
  stream->reset();
}

// The recording process of the test below, started by it in a fresh image of this binary:
// records from the null sink's monitor, reports on the descriptor it was given and waits to be
// killed.
TEST(PulseRecording, DISABLED_RecordsUntilKilled) {
  const char* fd = std::getenv("MORVANE_REC_REPORT_FD");
  ASSERT_NE(fd, nullptr);
  audio_io::set_host(nullptr);
  auto rec = std::make_shared<Recorder>(fixtures::quick_options());
  auto engine = std::make_shared<engine::EngineShared>();
  auto started = start_recording(*rec, engine, *audio_io::host_ptr(),
                                 std::string("Monitor of MicSink"), false);
  if (!started.ok()) std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
  const char answer = started.ok() ? 'y' : 'n';
  (void)!::write(std::atoi(fd), &answer, 1);
  for (;;) ::pause();
}

TEST(PulseRecording, ATakeKilledMidRecordingIsOfferedAtTheNextStart) {
  // A child process records 20 s from the silent monitor of a null sink and is killed with
  // SIGKILL; this process then starts as the application would and finds the take.
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/with-pulseaudio.sh";
  MicSink sink;
  ASSERT_GE(sink.module, 0);
  char tmpl[] = "/tmp/morvane-rec-kill.XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  ::setenv("MORVANE_REC_REPORT_FD", std::to_string(report[1]).c_str(), 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::execl("/proc/self/exe", "test_recording_pulse",
            "--gtest_filter=PulseRecording.DISABLED_RecordsUntilKilled",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(report[1]);
  char answer = 0;
  ASSERT_EQ(::read(report[0], &answer, 1), 1);
  ::close(report[0]);
  if (answer != 'y') ::kill(child, SIGKILL);
  ASSERT_EQ(answer, 'y');
  std::this_thread::sleep_for(20s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  Recorder next(fixtures::quick_options());
  media::SourceRegistry registry;
  EXPECT_EQ(recover_takes(next, registry, *journal_dir()), 1u);
  auto pending = *registry.pending_take().lock();
  ASSERT_TRUE(pending);
  EXPECT_GE(pending->duration_sec, 19.0);
  EXPECT_LE(pending->duration_sec, 20.5);
  EXPECT_EQ(pending->sample_rate, 44100u);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace morvane::recording
