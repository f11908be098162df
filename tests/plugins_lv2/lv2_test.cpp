// Real LV2 plug-ins (Debian's x42-plugins and lsp-plugins-lv2) through the host: parameters,
// and inserts that change the sound as set. Only the plug-ins named are read, which is fast;
// the listing, which reads all of them, is in lv2_list_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/mixer.hpp"
#include "playback/output_render.hpp"
#include "plugins/audio_unit.hpp"
#include "plugins/engine_host.hpp"
#include "plugins/lv2_host.hpp"
#include "support/tone_fit.hpp"

namespace morvane::plugins {
namespace {

constexpr const char* kBalanceUri = "http://gareus.org/oss/lv2/balance";
constexpr const char* kNoDelayUri = "http://gareus.org/oss/lv2/nodelay";

AudioUnitSpec lv2_spec(const char* uri, std::map<std::string, float> params = {}) {
  return {"aufx", four_char_code_text(lv2_subtype_code(uri)),
          four_char_code_text(lv2_manufacturer_code(uri)), std::move(params)};
}

float rms(const std::vector<float>& v, size_t from) {
  double sum = 0;
  for (size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
  return static_cast<float>(std::sqrt(sum / double(v.size() - from)));
}

TEST(Lv2Codes, DerivedFromTheUri) {
  EXPECT_EQ(four_char_code_text(lv2_manufacturer_code(kBalanceUri)), "Gare");
  EXPECT_EQ(four_char_code_text(lv2_manufacturer_code("http://lsp-plug.in/plugins/lv2/x")), "Lspp");
  EXPECT_EQ(four_char_code_text(lv2_manufacturer_code("urn:ardour:a-comp")), "Ardo");
  EXPECT_EQ(four_char_code_text(lv2_manufacturer_code("http://www.x.io/p")), "Xio_");
  // Stable: the same URI always gives the same printable code.
  uint32_t s = lv2_subtype_code(kBalanceUri);
  EXPECT_EQ(s, lv2_subtype_code(kBalanceUri));
  EXPECT_NE(s, lv2_subtype_code(kNoDelayUri));
  EXPECT_EQ(four_char_code_text(s).size(), 4u);
}

TEST(Lv2Host, ParametersOfARealPlugin) {
  auto params = audio_unit_parameters(lv2_spec(kBalanceUri));
  ASSERT_TRUE(params.ok()) << params.error();
  ASSERT_GE(params->size(), 8u);
  const auto& trim = (*params)[0];
  EXPECT_EQ(trim.id, 0u);
  EXPECT_EQ(trim.name, "Trim/Gain [dB]");
  EXPECT_EQ(trim.unit, "dB");
  EXPECT_EQ(trim.min, -20.0f);
  EXPECT_EQ(trim.max, 20.0f);
  EXPECT_EQ(trim.defaultValue, 0.0f);
  EXPECT_EQ(trim.value, 0.0f);
  EXPECT_TRUE(trim.writable);
  EXPECT_EQ((*params)[1].unit, "bool");  // a toggle

  // The x42 equaliser marks its frequencies logarithmic.
  auto eq = audio_unit_parameters(lv2_spec("http://gareus.org/oss/lv2/fil4#stereo"));
  ASSERT_TRUE(eq.ok()) << eq.error();
  bool log_hz = std::any_of(eq->begin(), eq->end(), [](const AudioUnitParameterEntry& p) {
    return p.logarithmic && p.unit == "Hz" && p.min > 0;
  });
  EXPECT_TRUE(log_hz);

  auto missing = audio_unit_parameters({"aufx", "zzzz", "Test", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Audio Unit not installed (aufx:zzzz:Test)");
  auto worker = create_audio_unit_insert(lv2_spec("http://gareus.org/oss/lv2/convoLV2#Stereo"),
                                         48000);
  ASSERT_FALSE(worker.ok());
  EXPECT_EQ(worker.error(),
            "plug-in needs an unsupported host feature: http://lv2plug.in/ns/ext/worker#schedule");
}

TEST(Lv2Host, GainPluginChangesTheLevelAsSet) {
  for (float rate : {44100.0f, 48000.0f}) {
    auto made = engine_insert_host().create(lv2_spec(kBalanceUri, {{"0", -6.0f}}), rate);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& ins = *made;
    // One second of a 440 Hz tone at 0.5, in blocks of odd sizes and one over 8192 frames.
    std::vector<float> in, out;
    size_t frames_total = static_cast<size_t>(rate);
    for (size_t f = 0; f < frames_total; ++f) {
      float v = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(f) / rate);
      in.push_back(v);
      in.push_back(v);
    }
    out = in;
    size_t done = 0;
    for (size_t block : {size_t(333), size_t(9000), size_t(1024)}) {
      while (done < frames_total) {
        size_t n = std::min(block, frames_total - done);
        ins->render(out.data() + 2 * done, n);
        done += n;
        if (block != 1024) break;
      }
    }
    ASSERT_EQ(done, frames_total);
    // After the plug-in's gain has settled: -6 dB is a factor of 0.501.
    float ratio = rms(out, out.size() / 2) / rms(in, in.size() / 2);
    EXPECT_NEAR(ratio, 0.501f, 0.005f) << rate;

    // A later graph turns it up; the live instance follows.
    ins->apply_parameters({{"0", 6.0f}});
    std::vector<float> loud(in.begin(), in.begin() + 2 * 8192);
    for (int k = 0; k < 4; ++k) {
      loud.assign(in.begin(), in.begin() + 2 * 8192);
      ins->render(loud.data(), 8192);
    }
    EXPECT_NEAR(rms(loud, 8192) / rms(std::vector<float>(in.begin(), in.begin() + 2 * 8192), 8192),
                1.995f, 0.02f);
  }
}

TEST(Lv2Host, MonoPluginRunsPerSideAndReportsLatency) {
  // nodelay: "delay" (0) in samples, "report_latency" (1) mode 1 = delay and report.
  auto made = create_audio_unit_insert(lv2_spec(kNoDelayUri, {{"0", 480}, {"1", 1}}), 48000);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& ins = *made;
  std::vector<float> warm(2 * 4800, 0.0f);
  render_audio_unit_insert(ins.get(), warm.data(), 4800);
  apply_audio_unit_parameters(*ins, {{"0", 480}, {"1", 1}});
  EXPECT_EQ(ins->latency, 480u);
  apply_audio_unit_parameters(*ins, {{"1", 0}});  // delay without reporting it
  EXPECT_EQ(ins->latency, 0u);

  std::vector<float> block(2 * 4800, 0.0f);
  block[0] = 1.0f;   // left impulse
  block[3] = -1.0f;  // right impulse one frame later
  render_audio_unit_insert(ins.get(), block.data(), 4800);
  // Each side is delayed on its own.
  size_t peak_l = 0, peak_r = 0;
  for (size_t f = 0; f < 4800; ++f) {
    if (std::fabs(block[2 * f]) > std::fabs(block[2 * peak_l])) peak_l = f;
    if (std::fabs(block[2 * f + 1]) > std::fabs(block[2 * peak_r + 1])) peak_r = f;
  }
  EXPECT_EQ(peak_l, 480u);
  EXPECT_EQ(peak_r, 481u);
  EXPECT_GT(block[2 * peak_l], 0.5f);
  EXPECT_LT(block[2 * peak_r + 1], -0.5f);
  EXPECT_EQ(block[1], 0.0f);  // nothing crosses from one side to the other
}

TEST(Lv2Host, EachSideKeepsItsOwnSignalWhateverThePorts) {
  // Left a 440 Hz tone at 0.5, right a 660 Hz tone at 0.2, through plug-ins with their default
  // settings: stereo, mono (one instance per side), and both with a side-chain input beside the
  // signal's. A side-chain is not a channel: taking it for the right side would feed the right
  // side to the key and copy the processed left over it.
  const char* uris[] = {kBalanceUri, "http://lsp-plug.in/plugins/lv2/compressor_mono",
                        "http://lsp-plug.in/plugins/lv2/sc_compressor_mono",
                        "http://lsp-plug.in/plugins/lv2/sc_compressor_stereo"};
  const size_t frames = 48000;
  for (const char* uri : uris) {
    auto made = create_audio_unit_insert(lv2_spec(uri), 48000);
    ASSERT_TRUE(made.ok()) << uri << ": " << made.error();
    std::vector<float> lr(2 * frames);
    for (size_t f = 0; f < frames; ++f) {
      lr[2 * f] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(f) / 48000.0f);
      lr[2 * f + 1] = 0.2f * std::sin(2.0f * 3.14159265f * 660.0f * float(f) / 48000.0f);
    }
    for (size_t done = 0; done < frames; done += 4800)
      render_audio_unit_insert(made->get(), lr.data() + 2 * done, 4800);
    auto amplitude = [&](size_t channel, double hz) {
      return morvane::testing::fit_tone(lr, hz, 48000.0, frames + channel, lr.size(), 2).amplitude;
    };
    EXPECT_GT(amplitude(0, 440.0), 0.25) << uri;
    EXPECT_GT(amplitude(1, 660.0), 0.1) << uri;
    EXPECT_LT(amplitude(0, 660.0), 0.002) << uri;
    EXPECT_LT(amplitude(1, 440.0), 0.002) << uri;
  }
}

TEST(Lv2Host, LargeChunksReachPluginsInSmallPieces) {
  // LSP's plug-ins overrun their own buffers when run over more than 4096 frames at once; the
  // host hands them 8192-frame chunks in pieces. A pass-through at unity must stay exact.
  auto made = create_audio_unit_insert(
      lv2_spec("http://lsp-plug.in/plugins/lv2/comp_delay_stereo"), 48000);
  ASSERT_TRUE(made.ok()) << made.error();
  std::vector<float> block(2 * 20000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = std::sin(0.001f * float(i));
  std::vector<float> dry = block;
  render_audio_unit_insert(made->get(), block.data(), 20000);
  EXPECT_FALSE((*made)->bypassed);
  float diff = 0;
  for (size_t i = 2 * 4096; i < block.size(); ++i) diff = std::max(diff, std::fabs(block[i] - dry[i]));
  EXPECT_LT(diff, 1e-4f);
}

TEST(Lv2Host, SeekResetClearsThePluginsMemory) {
  // x42's balance keeps its delay lines through deactivate/activate; a seek switches to fresh
  // instances instead. "delayLeft" (5) delays the left side by 100 samples.
  auto made = create_audio_unit_insert(lv2_spec(kBalanceUri, {{"5", 100}}), 48000);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& ins = *made;
  auto in_flight_then_seek = [&] {
    std::vector<float> warm(2 * 4800, 0.0f);
    render_audio_unit_insert(ins.get(), warm.data(), 4800);
    std::vector<float> probe(2 * 50, 0.0f);
    probe[0] = 1.0f;  // still inside the delay after 50 frames
    render_audio_unit_insert(ins.get(), probe.data(), 50);
    reset_audio_unit_insert(*ins);
    std::vector<float> after(2 * 1000, 0.0f);
    render_audio_unit_insert(ins.get(), after.data(), 1000);
    float m = 0;
    for (float v : after) m = std::max(m, std::fabs(v));
    return m;
  };
  EXPECT_LT(in_flight_then_seek(), 1e-6f);
  EXPECT_EQ(ins->sample_time, 1000.0);  // counted from the seek
  // The parameters live on in the fresh instances: without a seek the impulse comes out late.
  std::vector<float> probe(2 * 200, 0.0f);
  probe[0] = 1.0f;
  render_audio_unit_insert(ins.get(), probe.data(), 200);
  EXPECT_LT(std::fabs(probe[0]), 1e-6f);
  EXPECT_GT(std::fabs(probe[2 * 100]), 0.5f);
  // Housekeeping makes the next standby; the next seek is as clean.
  maintain_audio_unit_insert(*ins);
  EXPECT_LT(in_flight_then_seek(), 1e-6f);
}

TEST(Lv2Host, SeeksInConsecutiveBlocksEachLeaveNoTail) {
  // Seeks a few milliseconds apart, with no housekeeping in between: each must start clean,
  // and none may deactivate or activate the plug-in on the rendering thread.
  auto made = create_audio_unit_insert(lv2_spec(kBalanceUri, {{"5", 100}}), 48000);
  ASSERT_TRUE(made.ok()) << made.error();
  auto& ins = *made;
  auto impulse_then_seek = [&] {
    std::vector<float> probe(2 * 50, 0.0f);
    probe[0] = 1.0f;  // still inside the 100-sample delay when the seek comes
    render_audio_unit_insert(ins.get(), probe.data(), 50);
    reset_audio_unit_insert(*ins);
    std::vector<float> after(2 * 200, 0.0f);
    render_audio_unit_insert(ins.get(), after.data(), 200);
    float m = 0;
    for (float v : after) m = std::max(m, std::fabs(v));
    return m;
  };
  for (int seek = 0; seek < 4; ++seek) EXPECT_LT(impulse_then_seek(), 1e-6f) << "seek " << seek;
  // Once housekeeping has made fresh instances the insert sounds again, parameters intact.
  maintain_audio_unit_insert(*ins);
  std::vector<float> probe(2 * 200, 0.0f);
  probe[0] = 1.0f;
  render_audio_unit_insert(ins.get(), probe.data(), 200);
  EXPECT_GT(std::fabs(probe[2 * 100]), 0.5f);
  EXPECT_LT(impulse_then_seek(), 1e-6f);
}

TEST(Lv2Host, GraphWithAPluginInsertRendersItsEffectOffline) {
  // One track of constant 0.5 through x42's balance trimmed by -6 dB, and a dry track.
  const float rate = 48000;
  auto src = media::Source::owned(std::vector<float>(size_t(rate), 0.5f), 1, size_t(rate),
                                  static_cast<uint32_t>(rate));
  engine::EngineGraph g;
  for (int i = 0; i < 2; ++i) {
    engine::GraphTrack t;
    engine::GraphClip c;
    c.source = src;
    c.dur = 1.0;
    c.key = 5;
    t.clips.push_back(c);
    t.pan = i == 0 ? 1.0f : -1.0f;  // plug-in track on the right, dry track on the left
    if (i == 0) t.audio_units.push_back(lv2_spec(kBalanceUri, {{"0", -6.0f}}));
    g.tracks.push_back(std::move(t));
  }
  g.end_sec = 1.0;
  engine::MixerState st(2, rate);
  st.insert_host = &engine_insert_host();
  engine::resync_mixer(st, g);
  ASSERT_TRUE(st.track_dsps[0].inserts[0]);
  std::vector<float> out(2 * 48000);
  for (size_t done = 0; done < 48000; done += 4800)
    engine::render_offline(st, g, std::span<float>(out.data() + 2 * done, 2 * 4800),
                           double(done) / rate, 1.0f);
  EXPECT_NEAR(out[2 * 40000], 0.5f, 1e-5);              // the dry track
  EXPECT_NEAR(out[2 * 40000 + 1], 0.5f * 0.501f, 2e-3);  // the plug-in's -6 dB
}

// Where a plug-in comes back from: the project is edited as the page edits it (each step a new
// graph from the same records) while the live output plays it, and each row renders what the
// graph holds then, live and as an export (a fresh mixer), on an asymmetric fixture (left a
// 440 Hz sine at 0.5, right a 660 Hz sine at 0.2). Every row must sound as the first add did.
TEST(Lv2Host, APluginBroughtBackSoundsAsTheFirstInstance) {
  install_engine_insert_host();
  const double rate = 48000;
  const size_t frames = 48000;
  std::vector<float> lr(2 * frames);
  for (size_t f = 0; f < frames; ++f) {
    lr[2 * f] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(f) / float(rate));
    lr[2 * f + 1] = 0.2f * std::sin(2.0f * 3.14159265f * 660.0f * float(f) / float(rate));
  }
  auto src = media::Source::owned(std::move(lr), 2, frames, static_cast<uint32_t>(rate));
  auto graph = [&](std::optional<float> trim) {
    auto g = std::make_unique<engine::EngineGraph>();
    engine::GraphTrack t;
    engine::GraphClip c;
    c.source = src;
    c.dur = 1.0;
    c.key = 9;
    t.clips.push_back(c);
    if (trim) t.audio_units.push_back(lv2_spec(kBalanceUri, {{"0", *trim}, {"7", 0.0f}}));
    g->tracks.push_back(std::move(t));
    g->end_sec = 1.0;
    return g;
  };
  // Left and right RMS of the second half of a render (the plug-in's gain ramps settled).
  auto levels = [&](const std::vector<float>& out) {
    double l = 0, r = 0;
    const size_t n = out.size() / 2;
    for (size_t f = n / 2; f < n; ++f) {
      l += double(out[2 * f]) * out[2 * f];
      r += double(out[2 * f + 1]) * out[2 * f + 1];
    }
    return std::pair<double, double>{std::sqrt(l / double(n - n / 2)), std::sqrt(r / double(n - n / 2))};
  };
  // As the export renders: a fresh mixer on every core (`threads` 0) or on one.
  auto exported = [&](const engine::EngineGraph& g, size_t threads = 0) {
    engine::MixerState st(2, static_cast<float>(rate));
    engine::resync_mixer(st, g);
    engine::use_render_threads(st, threads);
    std::vector<float> out(2 * 24000);
    for (size_t done = 0; done < 24000; done += 4800)
      engine::render_offline(st, g, std::span<float>(out.data() + 2 * done, 2 * 4800),
                             double(done) / rate, 1.0f);
    return levels(out);
  };

  auto engine = std::make_shared<engine::EngineShared>();
  auto render = std::make_unique<playback::OutputRender>(engine, 2, rate);
  auto publish = [&](std::unique_ptr<engine::EngineGraph> g) {
    engine->publish_graph(std::move(g));
    render->preparer->step();
  };
  // Plays from the start for half a second in 5 ms blocks, as the live output does.
  auto live = [&] {
    engine->pending_seek_us = 0;
    engine->playing = true;
    std::vector<float> out(2 * 24000), block(2 * 240);
    for (size_t done = 0; done < 24000; done += 240) {
      playback::render_output(*render, block);
      std::copy(block.begin(), block.end(), out.begin() + 2 * done);
      render->preparer->step();
    }
    engine->playing = false;
    return levels(out);
  };

  struct Row {
    const char* what;
    std::optional<float> trim;
  } rows[] = {{"first add", 0.0f},     {"set a gain", -10.0f}, {"remove", std::nullopt},
              {"undo", -10.0f},        {"redo the remove", std::nullopt},
              {"undo again", -10.0f},  {"reopen (a new engine)", -10.0f}};
  const auto dry = exported(*graph(std::nullopt));
  for (const Row& row : rows) {
    if (std::string(row.what).starts_with("reopen")) {
      render = std::make_unique<playback::OutputRender>(engine, 2, rate);
    }
    // The rack asks for the unit's parameters before it adds a slot.
    if (row.trim) {
      ASSERT_TRUE(audio_unit_parameters(lv2_spec(kBalanceUri)).ok());
    }
    publish(graph(row.trim));
    const auto heard = live();
    const auto out = exported(*graph(row.trim));
    const auto one = exported(*graph(row.trim), 1);
    const double want = row.trim ? std::pow(10.0, *row.trim / 20.0) : 1.0;
    EXPECT_NEAR(one.first / dry.first, want, 0.01 * want) << row.what << " (one thread)";
    EXPECT_NEAR(one.second / dry.second, want, 0.01 * want) << row.what << " (one thread)";
    EXPECT_NEAR(out.first / dry.first, want, 0.01 * want) << row.what;
    EXPECT_NEAR(out.second / dry.second, want, 0.01 * want) << row.what;
    EXPECT_NEAR(heard.first / dry.first, want, 0.01 * want) << row.what << " (live)";
    EXPECT_NEAR(heard.second / dry.second, want, 0.01 * want) << row.what << " (live)";
  }
}

}  // namespace
}  // namespace morvane::plugins
