// The recording commands through the dispatcher with a fake input device.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "recording/capture_buffer.hpp"
#include "recording/devices.hpp"
#include "recording/journal.hpp"
#include "recording/takes.hpp"
#include "support.hpp"
#include "support/child_descriptors.hpp"

namespace morvane::recording {
namespace {

using fixtures::Rig;
using fixtures::tone;
using json::Value;
using namespace std::chrono_literals;

Value args(const char* text) { return json::parse(text, false).value(); }

Value answer_json(const testing::Outcome& o) {
  EXPECT_TRUE(o.ok) << o.text;
  return json::parse(o.text, false).value();
}

std::vector<float> source_samples(Rig& rig, const std::string& id) {
  auto s = rig.registry->get_source(id);
  if (!s) return {};
  return {s->samples().begin(), s->samples().end()};
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t u32_at(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(Recording, IdleStatusAndNothingToStop) {
  Rig rig;
  auto s = rig.call("recording_status");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.text, R"({"active":false,"deviceLost":false,"durationSec":0.0,"peak":0.0,"overview":[],"silencedSamples":0})");
  auto stop = rig.call("stop_recording");
  EXPECT_EQ(stop.text, "err.notRecording");
  EXPECT_EQ(rig.rec->take_unplaced_marker.load(), 0u);
  EXPECT_EQ(rig.call("take_unplaced").text, "false");
  EXPECT_EQ(rig.call("pending_take").text, "null");
  EXPECT_EQ(rig.call("retry_held_take").text, "err.notRecording");
}

TEST(Recording, ATakeIsPlacedOnThePlayClock) {
  Rig rig;
  // Without a play, the take has no place on the clock.
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mic A"})")).ok);
  rig.feed(tone(4800, {0.5f, 0.25f}), 2);
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_TRUE(info["sync"]["captureStartSec"].is_null()) << info["sync"].dump();

  // The transport plays: it stood at 10 s heard 30 ms ago (fake devices report no latency),
  // and reads so again before each block.
  const int64_t now = audio_io::monotonic_ns();
  auto play_from = [&](double at, int64_t from_ns, int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const int64_t t = from_ns + i * 10'000'000;
      rig.engine->publish_play_anchor({t, t - 30'000'000, at + i * 0.01, 0.04});
      rig.feed(tone(480, {0.5f, 0.25f}), 2);
    }
  };
  auto placed = [&] {
    const Value answer = answer_json(rig.call("stop_recording"));
    EXPECT_EQ(answer["sync"]["outputLatencySec"].get<double>(), 0.04);
    EXPECT_EQ(answer["sync"]["inputLatencySec"].get<double>(), 0.0);
    return answer["sync"]["captureStartSec"];
  };
  rig.engine->publish_play_anchor({now, now - 30'000'000, 10.0, 0.04});
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mic A"})")).ok);
  play_from(10.0, now, 20);
  const double after = static_cast<double>(audio_io::monotonic_ns() - now) / 1e9;
  // A later play (a seek once the take is placed) does not move the take.
  play_from(50.0, now + 900'000'000, 5);
  const Value at = placed();
  ASSERT_TRUE(at.is_number()) << at.dump();
  EXPECT_GE(at.get<double>(), 10.03);
  EXPECT_LE(at.get<double>(), 10.03 + after);

  // A seek among the first readings (a punch-in started while the transport played): the play
  // after it places the take: 20 s was heard when the take began.
  const int64_t then = audio_io::monotonic_ns();
  rig.engine->publish_play_anchor({then, then - 30'000'000, 30.0, 0.04});
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mic A"})")).ok);
  play_from(30.0, then, 3);
  play_from(20.0, then + 30'000'000, 20);
  const double later = static_cast<double>(audio_io::monotonic_ns() - then) / 1e9;
  const Value punched = placed();
  ASSERT_TRUE(punched.is_number()) << punched.dump();
  EXPECT_GE(punched.get<double>(), 20.0);
  EXPECT_LE(punched.get<double>(), 20.0 + later);
}

TEST(Recording, ATakeKeepsEveryFrameWhenThePlayClockJumps) {
  // Blocks of 480 frames at 0.25, each counted by its index in its first sample (in 1024ths
  // above), so the take shows whether any frame was left out, moved or padded.
  auto blocks = [](size_t b) {
    std::vector<float> s(2 * 480, 0.25f);
    s[0] = s[1] = 0.25f + static_cast<float>(b + 1) / 1024;
    return s;
  };
  struct Row {
    const char* what;
    double jump_sec;  // how much later than before the play clock stands after the jump
  };
  for (const Row& row : {Row{"a dropout of 10 ms", 0.010}, Row{"heard 5 ms earlier", -0.005},
                         Row{"jitter of 1 ms", 0.001}, Row{"a seek of 2 s", 2.0}}) {
    SCOPED_TRACE(row.what);
    Rig rig;
    ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mic A"})")).ok);
    // The transport plays: a fresh reading of the clock before each block (fake devices report
    // no latency), then the jump, held for the rest of the take.
    const int64_t t0 = audio_io::monotonic_ns();
    size_t block = 0;
    auto play = [&](size_t n, double later) {
      for (size_t i = 0; i < n; ++i, ++block) {
        const auto at = t0 + static_cast<int64_t>(block) * 10'000'000;
        rig.engine->publish_play_anchor({at, at, 10.0 + static_cast<double>(block) * 0.01 - later, 0.02});
        rig.feed(blocks(block), 2);
      }
    };
    play(20, 0.0);
    play(20, row.jump_sec);
    const Value info = answer_json(rig.call("stop_recording"));
    // Placed by the play the take began in, whatever the clock did later.
    ASSERT_TRUE(info["sync"]["captureStartSec"].is_number());
    EXPECT_NEAR(info["sync"]["captureStartSec"].get<double>(), 10.0, 0.011);
    // What the input gave is kept whole: every block, in order, at its own place.
    const std::vector<float> take = source_samples(rig, info["id"].get<std::string>());
    ASSERT_EQ(take.size(), 2u * 40 * 480);
    for (size_t b = 0; b < 40; ++b) {
      EXPECT_EQ(take[2 * 480 * b], 0.25f + static_cast<float>(b + 1) / 1024) << b;
      EXPECT_EQ(take[2 * 480 * b + 2], 0.25f) << b;
    }
  }
}

TEST(Recording, RecordsATakeIntoAWavFileAndAPendingSource) {
  Rig rig;
  auto started = rig.call("start_recording", args(R"({"device":"Mic A"})"));
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "\"Mic A\"");
  EXPECT_FALSE(rig.engine->monitoring.load());

  // Recording, nothing captured yet: 240 zeros.
  Value st = answer_json(rig.call("recording_status"));
  EXPECT_TRUE(st["active"].get<bool>());
  EXPECT_EQ(st["overview"].size(), 240u);
  EXPECT_EQ(st["durationSec"].get<double>(), 0.0);

  const auto input = tone(24000, {0.5f, 0.25f});  // half a second
  rig.feed(input, 2);
  st = answer_json(rig.call("recording_status"));
  EXPECT_FLOAT_EQ(st["durationSec"].get<float>(), 0.5f);
  EXPECT_NEAR(st["peak"].get<double>(), 0.5, 1e-3);
  ASSERT_EQ(st["overview"].size(), 240u);
  for (const auto& v : st["overview"]) EXPECT_NEAR(v.get<double>(), 0.5, 0.02);

  auto stopped = rig.call("stop_recording");
  Value info = answer_json(stopped);
  EXPECT_EQ(info["channels"], 2);
  EXPECT_EQ(info["sampleRate"], 48000);
  EXPECT_DOUBLE_EQ(info["durationSec"].get<double>(), 0.5);
  const std::string id = info["id"];
  const std::string path = info["path"];
  EXPECT_EQ(std::filesystem::path(path).filename().string(), "rec-" + id + ".wav");
  EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "sources");
  EXPECT_EQ(info["peaks"].size(), 8000u);
  EXPECT_EQ(info["peaksR"].size(), 16000u);

  // The source holds exactly the fed samples, in memory, and so does the file.
  EXPECT_EQ(source_samples(rig, id), input);
  EXPECT_FALSE(rig.registry->get_source(id)->is_mapped());
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 58 + input.size() * 4);
  EXPECT_EQ(u32_at(bytes, 24), 48000u);
  EXPECT_EQ(std::memcmp(bytes.data() + 58, input.data(), input.size() * 4), 0);

  // Idle again; the take waits until the page acknowledges it.
  EXPECT_FALSE(answer_json(rig.call("recording_status"))["active"].get<bool>());
  EXPECT_EQ(rig.call("take_unplaced").text, "true");
  EXPECT_EQ(answer_json(rig.call("pending_take"))["id"], id);
  rig.call("ack_take", args(R"({"id":"src-other"})"));
  EXPECT_EQ(rig.call("take_unplaced").text, "true");
  Value ack = Value::object();
  ack["id"] = id;
  EXPECT_EQ(rig.call("ack_take", ack).text, "null");
  EXPECT_EQ(rig.call("take_unplaced").text, "false");
  EXPECT_EQ(rig.call("pending_take").text, "null");
}

TEST(Recording, AStarvedCaptureThreadKeepsTheTakeAlignedAndSaysSo) {
  // The capture thread tops up once a second, with room for 20 ms ahead: most of a quick
  // second of input finds no room. The take keeps its full length, the tone's first frames
  // stay where they were, and the status and the stop count what stands as silence.
  auto o = fixtures::quick_options();
  o.block_seconds = 0.01;
  o.spare_blocks = 1;
  o.thread_poll = 1000ms;
  Rig rig(o);
  ASSERT_TRUE(rig.call("start_recording").ok);
  const auto input = tone(48000, {0.5f, -0.25f});
  rig.feed(input, 2);
  Value st = answer_json(rig.call("recording_status"));
  const uint64_t silenced = st["silencedSamples"].get<uint64_t>();
  EXPECT_GT(silenced, 0u);
  EXPECT_EQ(st["durationSec"].get<double>() * 48000 * 2 + double(silenced), double(input.size()));
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_DOUBLE_EQ(info["durationSec"].get<double>(), 1.0);
  auto got = source_samples(rig, info["id"]);
  ASSERT_EQ(got.size(), input.size());
  for (size_t i : {21u, 22u, 101u}) EXPECT_EQ(got[i], input[i]) << i;
  EXPECT_EQ(got.back(), 0.0f);
}

TEST(Recording, StartRefusals) {
  Rig rig;
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"device":"Mic B"})", "err.micMissing"},
      {R"({"device":"mic a"})", "err.micMissing"},     // exact match only
      {R"({"device":"Speakers"})", "err.micMissing"},  // output only
  };
  for (const auto& c : cases) {
    auto o = rig.call("start_recording", args(c.args));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, c.error) << c.args;
    EXPECT_FALSE(answer_json(rig.call("recording_status"))["active"].get<bool>());
  }
  rig.host->set_default_input(std::nullopt);
  EXPECT_EQ(rig.call("start_recording").text, "err.noInputDevice");
  rig.host->set_default_input("Mic A");

  rig.host->set_mic_status(audio_io::MicStatus::Denied);
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");
  rig.host->set_mic_status(audio_io::MicStatus::Restricted);
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");
  rig.host->set_mic_status(audio_io::MicStatus::Authorized);

  // A device that refuses to start, or cannot be built.
  audio_io::FakeDeviceSpec stubborn;
  stubborn.name = "Stubborn";
  stubborn.input = audio_io::DeviceConfig{1, 44100, audio_io::SampleFormat::I16};
  stubborn.fail_play = true;
  rig.host->add_device(stubborn);
  EXPECT_EQ(rig.call("start_recording", args(R"({"device":"Stubborn","monitor":true})")).text,
            "err.micStart");
  EXPECT_FALSE(rig.engine->monitoring.load());
  EXPECT_TRUE(rig.rec->flags->stop.load());
  rig.host->set_fail_build("Mic A", true);
  EXPECT_EQ(rig.call("start_recording").text, "err.micStart");
  rig.host->set_fail_build("Mic A", false);

  // A second start while recording; the access check still comes first.
  ASSERT_TRUE(rig.call("start_recording").ok);
  EXPECT_EQ(rig.call("start_recording").text, "err.alreadyRecording");
  rig.host->set_mic_status(audio_io::MicStatus::Denied);
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");
  rig.host->set_mic_status(audio_io::MicStatus::Authorized);

  // Nothing captured.
  EXPECT_EQ(rig.call("stop_recording").text, "err.noAudioCaptured");
  EXPECT_EQ(rig.call("take_unplaced").text, "false");
  EXPECT_FALSE(rig.rec->held_take.lock()->has_value());
  EXPECT_EQ(rig.call("stop_recording").text, "err.notRecording");
}

TEST(Recording, UndecidedAccessAsksOnceAndWaitsBoundedly) {
  Rig rig;
  rig.host->set_mic_status(audio_io::MicStatus::NotDetermined);
  // Listing never asks.
  EXPECT_EQ(rig.call("list_input_devices").text, "[]");
  EXPECT_EQ(rig.host->mic_status(), audio_io::MicStatus::NotDetermined);

  // The desktop drops the question unanswered: decided by the status at once.
  rig.host->set_mic_answer(std::nullopt);
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");

  // Nobody answers: the start waits out the (shortened) wait, then reads the status again.
  auto slow = std::make_shared<fixtures::SlowHost>(rig.host);
  audio_io::set_host(slow);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, rig.rec->options.mic_wait);
  {
    std::lock_guard lk(slow->m);
    ASSERT_TRUE(slow->held_request);
    slow->held_request(true);  // an answer after the wait reaches nobody
  }
  // Granted in the settings while the question stays open: the status after the wait decides.
  std::thread grant([&] {
    std::this_thread::sleep_for(50ms);
    rig.host->set_mic_status(audio_io::MicStatus::Authorized);
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.call("start_recording").ok);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, rig.rec->options.mic_wait);
  grant.join();
  EXPECT_EQ(rig.call("stop_recording").text, "err.noAudioCaptured");
  audio_io::set_host(rig.host);

  // The question answered.
  rig.host->set_mic_status(audio_io::MicStatus::NotDetermined);
  rig.host->set_mic_answer(false);
  EXPECT_EQ(rig.call("start_recording").text, "err.micDenied");
  rig.host->set_mic_status(audio_io::MicStatus::NotDetermined);
  rig.host->set_mic_answer(true);
  EXPECT_TRUE(rig.call("start_recording").ok);
  EXPECT_EQ(rig.call("list_input_devices").text, R"(["Mic A"])");
}

TEST(Recording, ListsInputDevicesInOrderWithDuplicates) {
  Rig rig;
  audio_io::FakeDeviceSpec twin;
  twin.name = "Mic A";
  twin.input = audio_io::DeviceConfig{1, 16000, audio_io::SampleFormat::I16};
  rig.host->add_device(twin);
  audio_io::FakeDeviceSpec nameless;
  nameless.name = "Nameless";
  nameless.input = audio_io::DeviceConfig{1, 16000, audio_io::SampleFormat::I16};
  nameless.fail_name = true;
  rig.host->add_device(nameless);
  EXPECT_EQ(rig.call("list_input_devices").text, R"(["Mic A","Mic A"])");
  // The first of the two in the system's order is the one recorded from.
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mic A"})")).ok);
  EXPECT_EQ(rig.rec->rec_sample_rate.load(), 48000u);
  rig.host->set_devices_fail(true);
  EXPECT_EQ(rig.call("list_input_devices").text, "[]");
}

TEST(Recording, QuietSecondChannelIsDropped) {
  Rig rig;
  ASSERT_TRUE(rig.call("start_recording").ok);
  // 0.004 is above -70 dBFS but below 1 % of 0.5.
  const auto input = tone(4800, {0.5f, 0.004f});
  rig.feed(input, 2);
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_EQ(info["channels"], 1);
  EXPECT_EQ(info["peaksR"].size(), 0u);
  auto mono = source_samples(rig, info["id"]);
  ASSERT_EQ(mono.size(), 4800u);
  for (size_t f = 0; f < 4800; ++f) ASSERT_EQ(mono[f], input[2 * f]);
}

TEST(ChannelTest, KeepsDropsAndCompacts) {
  struct Case {
    const char* what;
    uint32_t channels;
    std::vector<float> frame_peaks;  // peak of each channel
    std::vector<size_t> kept;
  } cases[] = {
      {"both silent stay", 2, {0.0001f, 0.0002f}, {0, 1}},
      {"both loud stay", 2, {0.5f, 0.3f}, {0, 1}},
      {"below -70 dBFS goes", 2, {0.0003f, 0.0009f}, {1}},
      {"below 1 % goes", 2, {0.5f, 0.0049f}, {0}},
      {"middle of three goes", 3, {0.5f, 0.0f, 0.2f}, {0, 2}},
      {"mono stays", 1, {0.0f}, {0}},
  };
  for (const auto& c : cases) {
    HeldTake t;
    t.channels = c.channels;
    const size_t frames = 5;
    for (size_t f = 0; f < frames; ++f)
      for (size_t k = 0; k < c.channels; ++k)
        t.samples.push_back(f == 2 ? -c.frame_peaks[k] : c.frame_peaks[k] * 0.5f + f * 0.0f);
    const auto before = t.samples;
    drop_silent_channels(t);
    ASSERT_EQ(t.channels, c.kept.size()) << c.what;
    ASSERT_EQ(t.samples.size(), frames * c.kept.size()) << c.what;
    for (size_t f = 0; f < frames; ++f)
      for (size_t j = 0; j < c.kept.size(); ++j)
        EXPECT_EQ(t.samples[f * c.kept.size() + j], before[f * c.channels + c.kept[j]]) << c.what;
  }
  // NaN never counts as signal; a trailing incomplete frame is dropped.
  HeldTake t;
  t.channels = 2;
  t.samples = {0.5f, std::nanf(""), -0.4f, std::nanf(""), 0.1f};
  drop_silent_channels(t);
  EXPECT_EQ(t.channels, 1u);
  EXPECT_EQ(t.samples, (std::vector<float>{0.5f, -0.4f}));
}

std::vector<std::filesystem::path> journals() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  auto dir = journal_dir();
  if (!dir.ok()) return out;
  for (const auto& e : std::filesystem::directory_iterator(*dir, ec)) out.push_back(e.path());
  return out;
}

TEST(Recording, ATakeThatNeverStoppedIsRecoveredFromItsJournal) {
  // The process "ends" mid-take: the recorder is left recording and a fresh recorder (as at the
  // next start) finds the journal the capture thread kept.
  Rig rig;
  ASSERT_TRUE(rig.call("start_recording").ok);
  const auto input = tone(72000, {0.5f, 0.25f});  // 1.5 s
  rig.feed(input, 2);
  ASSERT_EQ(journals().size(), 1u);
  const auto path = journals()[0];
  for (int i = 0; i < 500 && std::filesystem::file_size(path) < 16 + input.size() * 4; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(std::filesystem::file_size(path), 16 + input.size() * 4);

  Recorder next(fixtures::quick_options());
  auto registry = std::make_shared<media::SourceRegistry>();
  EXPECT_EQ(recover_takes(next, *registry, *journal_dir()), 1u);
  auto pending = *registry->pending_take().lock();
  ASSERT_TRUE(pending);
  EXPECT_DOUBLE_EQ(pending->duration_sec, 1.5);
  auto s = registry->get_source(pending->id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::equal(input.begin(), input.end(), s->samples().begin()));
  EXPECT_TRUE(journals().empty());
}

TEST(Recording, JournalsGoWithTheirTakes) {
  auto options = fixtures::quick_options();
  auto fail_writes = std::make_shared<std::atomic<bool>>(false);
  options.write = [fail_writes](const std::filesystem::path& p, std::span<const float> s,
                                uint16_t ch, uint32_t rate) -> Status {
    if (fail_writes->load()) return err("err.audioNotSaved");
    return write_take_file(p, s, ch, rate);
  };
  Rig rig(options);
  // A saved take needs no journal.
  ASSERT_TRUE(rig.call("start_recording").ok);
  rig.feed(tone(960, {0.3f, 0.3f}), 2);
  EXPECT_EQ(journals().size(), 1u);
  ASSERT_TRUE(rig.call("stop_recording").ok);
  EXPECT_TRUE(journals().empty());
  // A held take keeps one, a second held take replaces it, a discard removes it.
  fail_writes->store(true);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.call("start_recording").ok);
    rig.feed(tone(960, {0.3f, 0.3f}), 2);
    EXPECT_EQ(rig.call("stop_recording").text, "err.takeNotSaved");
    EXPECT_EQ(journals().size(), 1u);
  }
  rig.call("discard_held_take");
  EXPECT_TRUE(journals().empty());
  // A held take saved by a retry needs its journal no more.
  ASSERT_TRUE(rig.call("start_recording").ok);
  rig.feed(tone(960, {0.3f, 0.3f}), 2);
  EXPECT_EQ(rig.call("stop_recording").text, "err.takeNotSaved");
  fail_writes->store(false);
  ASSERT_TRUE(rig.call("retry_held_take").ok);
  EXPECT_TRUE(journals().empty());
}

TEST(TakeJournal, DamagedOrForeignFilesAreRefused) {
  char tmpl[] = "/tmp/morvane-journal-test.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto write = [&](const char* name, std::string bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  EXPECT_FALSE(read_journal(write("a.mvtake", "RIFF....WAVEfmt ")).ok());
  EXPECT_FALSE(read_journal(write("b.mvtake", std::string("MVTAKE1\0", 8) + std::string(8, '\0'))).ok());
  // Two channels, a frame and a half: the half frame is dropped.
  std::string ok("MVTAKE1\0", 8);
  ok += std::string("\x02\0\0\0\x80\xbb\0\0", 8);
  const float samples[3] = {0.5f, -0.5f, 0.25f};
  ok.append(reinterpret_cast<const char*>(samples), sizeof samples);
  auto t = read_journal(write("c.mvtake", ok));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->channels, 2u);
  EXPECT_EQ(t->sample_rate, 48000u);
  EXPECT_EQ(t->samples, (std::vector<float>{0.5f, -0.5f}));

  // A process started while a journal is being read does not inherit it.
  const auto fifo = dir / "d.mvtake";
  const auto held = testing::descriptors_of_a_child_during(
      fifo, [&] { (void)read_journal(fifo); }, ok);
  EXPECT_TRUE(held.parent_held);
  EXPECT_FALSE(held.child.empty());
  EXPECT_EQ(held.child.count(fifo.string()), 0u);
  std::filesystem::remove_all(dir);
}

TEST(Recording, FailedWriteHoldsTheTakeUntilRetried) {
  auto options = fixtures::quick_options();
  auto fail_writes = std::make_shared<std::atomic<bool>>(true);
  options.write = [fail_writes](const std::filesystem::path& p, std::span<const float> s,
                                uint16_t ch, uint32_t rate) -> Status {
    if (fail_writes->load()) return err("err.audioNotSaved");
    return write_take_file(p, s, ch, rate);
  };
  Rig rig(options);
  ASSERT_TRUE(rig.call("start_recording").ok);
  const auto first = tone(960, {0.3f, 0.3f});
  rig.feed(first, 2);
  EXPECT_EQ(rig.call("stop_recording").text, "err.takeNotSaved");
  EXPECT_EQ(rig.call("take_unplaced").text, "false");  // a held take does not count
  EXPECT_EQ(rig.call("retry_held_take").text, "err.takeNotSaved");

  // A second failed take replaces the first.
  ASSERT_TRUE(rig.call("start_recording").ok);
  const auto second = tone(1440, {0.2f, 0.2f}, 48000, 77);
  rig.feed(second, 2);
  EXPECT_EQ(rig.call("stop_recording").text, "err.takeNotSaved");
  ASSERT_TRUE(rig.rec->held_take.lock()->has_value());
  EXPECT_EQ((*rig.rec->held_take.lock())->samples, second);

  fail_writes->store(false);
  Value info = answer_json(rig.call("retry_held_take"));
  EXPECT_EQ(source_samples(rig, info["id"]), second);
  EXPECT_TRUE(std::filesystem::exists(info["path"].get<std::string>()));
  EXPECT_EQ(answer_json(rig.call("pending_take"))["id"], info["id"]);
  EXPECT_FALSE(rig.rec->held_take.lock()->has_value());
  EXPECT_EQ(rig.call("retry_held_take").text, "err.notRecording");

  // Discarding drops a held take.
  fail_writes->store(true);
  ASSERT_TRUE(rig.call("start_recording").ok);
  rig.feed(first, 2);
  EXPECT_EQ(rig.call("stop_recording").text, "err.takeNotSaved");
  EXPECT_EQ(rig.call("discard_held_take").text, "null");
  EXPECT_EQ(rig.call("retry_held_take").text, "err.notRecording");
}

TEST(Recording, DeviceLossKeepsWhatWasCaptured) {
  Rig rig;
  ASSERT_TRUE(rig.call("start_recording").ok);
  const auto input = tone(9600, {0.4f, 0.4f});
  rig.feed(input, 2);
  rig.host->remove_device("Mic A");
  Value st = answer_json(rig.call("recording_status"));
  EXPECT_TRUE(st["active"].get<bool>());
  EXPECT_TRUE(st["deviceLost"].get<bool>());
  EXPECT_FLOAT_EQ(st["durationSec"].get<float>(), 0.2f);
  rig.host->pump(480);  // the lost stream delivers nothing more
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_EQ(source_samples(rig, info["id"]), input);
  EXPECT_FALSE(answer_json(rig.call("recording_status"))["deviceLost"].get<bool>());
}

TEST(Recording, IntegerDeviceFormatsAreConverted) {
  Rig rig;
  audio_io::FakeDeviceSpec u8;
  u8.name = "Old Mic";
  u8.input = audio_io::DeviceConfig{1, 8000, audio_io::SampleFormat::U8};
  rig.host->add_device(u8);
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Old Mic"})")).ok);
  // The fake device turns floats into bytes; these come back exactly.
  std::vector<float> input = {0.0f, -1.0f, 0.9921875f, 0.5f, -0.5f, 0.25f};
  rig.host->pump(input.size(), &input);
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_EQ(info["sampleRate"], 8000);
  EXPECT_EQ(info["channels"], 1);
  EXPECT_EQ(source_samples(rig, info["id"]), input);
}

TEST(Recording, MonitoringFeedsTheEngineQueueWithinItsBound) {
  Rig rig;
  ASSERT_TRUE(rig.call("start_recording", args(R"({"monitor":true})")).ok);
  EXPECT_TRUE(rig.engine->monitoring.load());
  EXPECT_EQ(rig.engine->monitor_channels.load(), 2u);
  const auto input = tone(4800, {0.5f, 0.5f});
  rig.feed(input, 2);
  {
    auto q = rig.engine->monitor_ring.lock();
    ASSERT_EQ(q->size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(q->pop(), input[i]);
  }
  // Two seconds at 48 kHz stereo: the queue keeps the newest half second.
  rig.feed(tone(96000, {0.5f, 0.5f}), 2, 1024);
  EXPECT_EQ(rig.engine->monitor_ring.lock()->size(), 48000u);
  answer_json(rig.call("stop_recording"));
  EXPECT_FALSE(rig.engine->monitoring.load());
  EXPECT_TRUE(rig.engine->monitor_ring.lock()->empty());
}

TEST(Recording, MonitoredInputFollowsTheOutputRate) {
  Rig rig;
  rig.engine->sample_rate.store(24000);
  audio_io::FakeDeviceSpec mono;
  mono.name = "Mono Mic";
  mono.input = audio_io::DeviceConfig{1, 48000, audio_io::SampleFormat::F32};
  rig.host->add_device(mono);
  ASSERT_TRUE(rig.call("start_recording", args(R"({"device":"Mono Mic","monitor":true})")).ok);
  std::vector<float> ramp(4801);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 8192.0f;
  rig.feed(ramp, 1);
  auto q = rig.engine->monitor_ring.lock();
  ASSERT_EQ(q->size(), 2400u);
  // Every other input sample of the ramp, in order.
  for (size_t i = 0; i < 2400; ++i) ASSERT_FLOAT_EQ(q->pop(), ramp[2 * i]) << i;
}

TEST(Recording, PendingTakeWaitsForAStopInProgress) {
  auto options = fixtures::quick_options();
  options.stop_settle = 300ms;
  Rig rig(options);
  ASSERT_TRUE(rig.call("start_recording").ok);
  rig.feed(tone(480, {0.5f, 0.5f}), 2);
  auto stop_answer = std::make_shared<testing::Answer>();
  ASSERT_TRUE(invoke_handler(rig.table, {"stop_recording", Value::object(), stop_answer},
                             rig.tc.ctx()));
  // The stop runs on a worker that a loaded machine may start late: wait until it is under way.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!rig.rec->rec_stopping.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(rig.rec->rec_stopping.load());
  EXPECT_EQ(rig.call("take_unplaced").text, "true");
  EXPECT_EQ(rig.call("start_recording").text, "err.alreadyRecording");
  Value pending = answer_json(rig.call("pending_take"));
  auto stopped = stop_answer->wait();
  ASSERT_TRUE(stopped && stopped->first);
  EXPECT_EQ(pending["id"], answer_json({true, true, stopped->second})["id"]);
}

TEST(Recording, AGivenUpStartNeverCaptures) {
  auto options = fixtures::quick_options();
  options.report_wait = 40ms;
  Rig rig(options);
  auto slow = std::make_shared<fixtures::SlowHost>(rig.host);
  slow->build_delay = 150ms;
  audio_io::set_host(slow);
  // The first start gives up while its thread still opens the device; a second start follows at
  // once. When the first thread has its stream, it sees the newer generation and closes it.
  EXPECT_EQ(rig.call("start_recording").text, "err.micStart");
  EXPECT_FALSE(rig.rec->recording.load());
  rig.rec->options.report_wait = 2000ms;
  ASSERT_TRUE(rig.call("start_recording").ok);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.host->live_streams(), 1);
  const auto input = tone(960, {0.3f, 0.3f});
  rig.feed(input, 2);
  Value info = answer_json(rig.call("stop_recording"));
  EXPECT_EQ(source_samples(rig, info["id"]), input);

  // A start that gave up with no start after it: its thread closes the device again.
  rig.rec->options.report_wait = 40ms;
  EXPECT_EQ(rig.call("start_recording").text, "err.micStart");
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(rig.host->live_streams(), 0);
  audio_io::set_host(rig.host);
}

TEST(CaptureBuffer, CrossesBlocksAndTakesOneArray) {
  CaptureBuffer b(7, 2);
  std::vector<float> all;
  for (int i = 0; i < 5; ++i) {
    std::vector<float> part(5);
    for (auto& v : part) v = static_cast<float>(all.size() + (&v - part.data()));
    b.append(part);
    all.insert(all.end(), part.begin(), part.end());
    b.top_up();
  }
  EXPECT_EQ(b.size(), all.size());
  b.read([&](const CaptureBuffer::Reader& r, size_t n) {
    ASSERT_EQ(n, all.size());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(r[i], all[i]);
  });
  EXPECT_EQ(b.take(), all);
  b.append(all);  // after the take: dropped
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.dropped(), all.size());
}

TEST(CaptureBuffer, SamplesWithoutRoomStandAsSilenceAndTheTakeStaysAligned) {
  // Stereo frames (left = +frame, right = -frame) into a buffer whose capture thread falls
  // behind: 3 frames of room, then blocks of odd sample counts. What finds no room becomes
  // silence of the same length, so every later frame sits at its own time with its own sides.
  CaptureBuffer b(4, 3);  // 16 slots before any top-up
  auto frames = [&](size_t from, size_t count) {
    std::vector<float> v;
    for (size_t f = from; f < from + count; ++f) {
      v.push_back(float(f + 1));
      v.push_back(-float(f + 1));
    }
    return v;
  };
  b.append(frames(0, 10));  // 20 samples, 16 slots: frames 8 and 9 find no room
  EXPECT_EQ(b.silenced(), 4u);
  b.append(frames(10, 2));  // still no room
  EXPECT_EQ(b.silenced(), 8u);
  b.top_up();
  b.append(frames(12, 2));  // after the owed silence
  b.top_up();
  b.append_silence(4);  // the stream skipped frames 14 and 15
  b.append(frames(16, 2));
  EXPECT_EQ(b.holes(), 4u);
  EXPECT_EQ(b.silenced(), 8u);
  std::vector<float> take = b.take();
  ASSERT_EQ(take.size(), 2u * 18);
  for (size_t f = 0; f < 18; ++f) {
    const bool lost = (f >= 8 && f < 12) || f == 14 || f == 15;
    EXPECT_EQ(take[2 * f], lost ? 0.0f : float(f + 1)) << "frame " << f;
    EXPECT_EQ(take[2 * f + 1], lost ? 0.0f : -float(f + 1)) << "frame " << f;
  }
}

TEST(CaptureBuffer, SilenceStillOwedAtTheEndKeepsTheTakeLong) {
  CaptureBuffer b(4, 1);
  b.append(std::vector<float>(20, 0.5f));
  EXPECT_EQ(b.size(), 8u);
  std::vector<float> take = b.take();
  ASSERT_EQ(take.size(), 20u);
  EXPECT_EQ(take[7], 0.5f);
  EXPECT_EQ(take[8], 0.0f);
  EXPECT_EQ(take[19], 0.0f);
}

TEST(CaptureBuffer, AWriterThreadAndReadersAgree) {
  CaptureBuffer b(256, 4);
  std::atomic<bool> done{false};
  std::atomic<int> topups{0};
  std::thread topper([&] {
    while (!done) {
      b.top_up();
      ++topups;
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread writer([&] {
    std::vector<float> part(100);
    for (int k = 0; k < 2000; ++k) {
      for (int i = 0; i < 100; ++i) part[i] = static_cast<float>(k * 100 + i);
      b.append(part);
      if (k % 8 == 0) {  // 800 samples: less than the spare room between two top-ups
        // Two counts, so that one whole top-up ran after these appends (the count of one that
        // was already under way when they started can arrive just after them).
        const int seen = topups.load();
        while (topups.load() < seen + 2) std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < 200; ++i)
    b.read([&](const CaptureBuffer::Reader& r, size_t n) {
      for (size_t j = n - std::min<size_t>(n, 100); j < n; ++j)
        ASSERT_EQ(r[j], static_cast<float>(j));
    });
  writer.join();
  done = true;
  topper.join();
  ASSERT_EQ(b.dropped(), 0u);
  auto all = b.take();
  ASSERT_EQ(all.size(), 200000u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<float>(i));
}

TEST(TakeFile, LongTakesBecomeRf64) {
  char tmpl[] = "/tmp/morvane-rf64.XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::vector<float> s = tone(100, {0.5f, -0.5f});
  ASSERT_TRUE(write_take_file(dir / "a.wav", s, 2, 44100, 400).ok());
  auto b = file_bytes((dir / "a.wav").string());
  ASSERT_EQ(b.size(), 94 + s.size() * 4);
  EXPECT_EQ(std::string(b.data(), 4), "RF64");
  EXPECT_EQ(u32_at(b, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(b.data() + 12, 4), "ds64");
  uint64_t data_size = 0, frames = 0;
  std::memcpy(&data_size, b.data() + 28, 8);
  std::memcpy(&frames, b.data() + 36, 8);
  EXPECT_EQ(data_size, s.size() * 4);
  EXPECT_EQ(frames, 100u);
  EXPECT_EQ(std::string(b.data() + 48, 4), "fmt ");
  EXPECT_EQ(u32_at(b, 60), 44100u);
  EXPECT_EQ(std::string(b.data() + 86, 4), "data");
  EXPECT_EQ(std::memcmp(b.data() + 94, s.data(), s.size() * 4), 0);
  // Within the limit: the plain RIFF writer.
  ASSERT_TRUE(write_take_file(dir / "b.wav", s, 2, 44100).ok());
  EXPECT_EQ(std::string(file_bytes((dir / "b.wav").string()).data(), 4), "RIFF");
  // A folder that cannot be written: the shared failure text, nothing left behind.
  EXPECT_EQ(write_take_file("/proc/nope/c.wav", s, 2, 44100, 400).error(), "err.audioNotSaved");
  std::filesystem::remove_all(dir);
}

TEST(MicSettings, FindsAnInstalledSettingsProgram) {
  char tmpl[] = "/tmp/morvane-path.XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  EXPECT_FALSE(sound_settings_argv(dir.c_str()));
  EXPECT_FALSE(sound_settings_argv(nullptr));
  const auto prog = dir / "pavucontrol";
  { std::ofstream(prog) << "#!/bin/sh\n"; }
  EXPECT_FALSE(sound_settings_argv(dir.c_str()));  // not executable
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  auto argv = sound_settings_argv(("relative:" + dir.string()).c_str());
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{prog.string(), "--tab=4"}));
  EXPECT_FALSE(sound_settings_argv("relative"));
  std::filesystem::remove_all(dir);

  // Without a program for the sound settings the command says so; with one it starts it.
  Rig rig;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto none = rig.call("open_mic_settings");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "rec.noSoundSettings");
  const auto bin = std::filesystem::temp_directory_path() / ("mv-sound-" + std::to_string(::getpid()));
  std::filesystem::create_directories(bin);
  { std::ofstream(bin / "pavucontrol") << "#!/bin/sh\nexit 0\n"; }
  std::filesystem::permissions(bin / "pavucontrol", std::filesystem::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(rig.call("open_mic_settings").text, "null");
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(bin);
}

}  // namespace
}  // namespace morvane::recording
