// Shared pieces of the export tests: a temporary folder, command-line read-back, generated
// signals as one-clip graphs, and the export commands through the dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "engine/engine_shared.hpp"
#include "export/export.hpp"
#include "support/fake_shell.hpp"

namespace morvane::exporter::test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/morvane-export-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  // Every file name in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Standard output (and error) of a command line.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// The file decoded by FFmpeg to 32-bit float stereo at its own rate.
inline std::vector<float> decode_f32(const std::string& path) {
  std::vector<float> out;
  FILE* p = ::popen(("ffmpeg -v error -i " + quoted(path) + " -ac 2 -f f32le -").c_str(), "r");
  if (!p) return out;
  float buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One value out of `ffprobe -show_entries ... -of default=nw=1` output.
inline std::string probe(const std::string& path, const std::string& entries) {
  return run("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " +
             quoted(path));
}

// Integrated loudness and true peak as FFmpeg's ebur128 filter reads a file.
struct Ebur128Reading {
  double lufs = NAN;
  double peak_db = NAN;
};
inline Ebur128Reading ffmpeg_ebur128(const std::string& path) {
  const std::string out = run("ffmpeg -nostats -hide_banner -i " + quoted(path) +
                              " -af ebur128=peak=true:framelog=verbose -f null -");
  Ebur128Reading r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(I:\s+(-?[0-9.]+|-inf) LUFS)")))
    r.lufs = m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(True peak:\s+Peak:\s+(-?[0-9.]+|-inf) dBFS)")))
    r.peak_db = m[1] == "-inf" ? -INFINITY : std::stod(m[1]);
  return r;
}

// Stereo signals at 48 kHz.
inline constexpr uint32_t kRate = 48000;

inline std::vector<float> sine(double freq, double dbfs, double seconds, double phase = 0.0) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  const double a = std::pow(10.0, dbfs / 20.0);
  std::vector<float> s(2 * n);
  for (size_t i = 0; i < n; ++i)
    s[2 * i] = s[2 * i + 1] = static_cast<float>(
        a * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / kRate + phase));
  return s;
}

// Pink noise (Paul Kellet's filter over white noise), about -20 dBFS RMS.
inline std::vector<float> pink_noise(double seconds, unsigned seed = 9) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> s(2 * n);
  for (int c = 0; c < 2; ++c) {
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double w = white(rng);
      b0 = 0.99886 * b0 + w * 0.0555179;
      b1 = 0.99332 * b1 + w * 0.0750759;
      b2 = 0.96900 * b2 + w * 0.1538520;
      b3 = 0.86650 * b3 + w * 0.3104856;
      b4 = 0.55000 * b4 + w * 0.5329522;
      b5 = -0.7616 * b5 - w * 0.0168980;
      const double p = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
      b6 = w * 0.115926;
      s[2 * i + c] = static_cast<float>(p * 0.03);
    }
  }
  return s;
}

// A graph of one track holding the signal as one clip from 0.
inline engine::EngineGraph graph_of(std::vector<float> stereo, uint32_t rate = kRate) {
  const uint64_t frames = stereo.size() / 2;
  engine::EngineGraph g;
  engine::GraphTrack t;
  engine::GraphClip c;
  c.source = media::Source::owned(std::move(stereo), 2, frames, rate);
  c.key = 11;
  c.dur = static_cast<double>(frames) / rate;
  t.clips.push_back(c);
  g.tracks.push_back(t);
  g.end_sec = c.dur;
  return g;
}

// The dispatcher with the export commands, an application state and an engine.
struct Env {
  morvane::testing::TestContext tc;
  CommandTable table;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<engine::EngineShared> engine = std::make_shared<engine::EngineShared>();
  Env() {
    register_commands(table);
    tc.states->manage(app);
    tc.states->manage(engine);
  }
  void publish(engine::EngineGraph g) {
    engine->publish_graph(std::make_unique<engine::EngineGraph>(std::move(g)));
  }
  morvane::testing::Outcome call(const std::string& cmd, json::Value request,
                                 uint32_t channel = 1) {
    return morvane::testing::invoke(
        table, tc.ctx(), cmd,
        {{"request", std::move(request)}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // The progress messages of a channel as (stage, progress).
  std::vector<std::pair<std::string, double>> progress(uint32_t channel = 1) {
    std::vector<std::pair<std::string, double>> out;
    for (const std::string& m : tc.shell->channel(channel)) {
      auto v = json::Value::parse(m);
      out.emplace_back(v["stage"].get<std::string>(), v["progress"].get<double>());
    }
    return out;
  }
};

// Hooks for calling a job directly: progress recorded, cancellation by a test of its own.
struct Recorder {
  std::vector<std::pair<std::string, float>> messages;
  std::function<bool()> cancel_when = [] { return false; };
  JobHooks hooks() {
    return JobHooks{
        [this](float p, std::string_view stage) { messages.emplace_back(std::string(stage), p); },
        [this] { return cancel_when(); }};
  }
};

}  // namespace morvane::exporter::test
