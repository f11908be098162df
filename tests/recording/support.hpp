// A recorder wired to a fake input device, with short waits, a private data folder and the
// command table.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../support/fake_shell.hpp"
#include "audio_io/fake_host.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"
#include "recording/recorder.hpp"
#include "recording/recording.hpp"

namespace morvane::recording::fixtures {

using namespace std::chrono_literals;

inline RecorderOptions quick_options() {
  RecorderOptions o;
  o.mic_wait = 150ms;
  o.report_wait = 2000ms;
  o.stop_settle = 20ms;
  o.thread_poll = 2ms;
  o.pending_poll = 2ms;
  return o;
}

// Interleaved frames: channel c holds a sine of `amps[c]`, 440 Hz times (c + 1).
inline std::vector<float> tone(size_t frames, std::vector<float> amps, uint32_t rate = 48000,
                               size_t offset = 0) {
  const size_t ch = amps.size();
  std::vector<float> s(frames * ch);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < ch; ++c)
      s[f * ch + c] = amps[c] * static_cast<float>(std::sin(
                                    2.0 * std::numbers::pi * 440.0 * (c + 1) * (f + offset) / rate));
  return s;
}

// Wraps the fake host for what it cannot script: a device whose stream takes a while to build,
// and a desktop that keeps the access question open without answering.
class SlowHost : public audio_io::Host {
 public:
  explicit SlowHost(std::shared_ptr<audio_io::FakeHost> inner) : inner_(std::move(inner)) {}
  std::chrono::milliseconds build_delay{0};
  std::mutex m;
  std::function<void(bool)> held_request;  // the access question nobody answered yet

  audio_io::DevicePtr default_output_device() override { return wrap(inner_->default_output_device()); }
  audio_io::DevicePtr default_input_device() override { return wrap(inner_->default_input_device()); }
  Result<std::vector<audio_io::DevicePtr>> devices() override {
    MV_TRY(auto list, inner_->devices());
    for (auto& d : list) d = wrap(d);
    return list;
  }
  audio_io::MicStatus mic_status() override { return inner_->mic_status(); }
  void request_mic_access(std::function<void(bool)> done) override {
    std::lock_guard lk(m);
    held_request = std::move(done);
  }

 private:
  class SlowDevice : public audio_io::Device {
   public:
    SlowDevice(audio_io::DevicePtr d, SlowHost* h) : d_(std::move(d)), h_(h) {}
    Result<std::string> name() const override { return d_->name(); }
    Result<audio_io::DeviceConfig> default_output_config() const override {
      return d_->default_output_config();
    }
    Result<audio_io::DeviceConfig> default_input_config() const override {
      return d_->default_input_config();
    }
    bool is_input() const override { return d_->is_input(); }
    Result<std::unique_ptr<audio_io::Stream>> build_output_stream(
        const audio_io::StreamConfig& c, audio_io::SampleFormat f, audio_io::OutputCallback data,
        audio_io::ErrorCallback error) override {
      return d_->build_output_stream(c, f, std::move(data), std::move(error));
    }
    Result<std::unique_ptr<audio_io::Stream>> build_input_stream(
        const audio_io::StreamConfig& c, audio_io::SampleFormat f, audio_io::InputCallback data,
        audio_io::ErrorCallback error) override {
      std::this_thread::sleep_for(h_->build_delay);
      return d_->build_input_stream(c, f, std::move(data), std::move(error));
    }

   private:
    audio_io::DevicePtr d_;
    SlowHost* h_;
  };
  audio_io::DevicePtr wrap(audio_io::DevicePtr d) {
    if (!d) return d;
    return std::make_shared<SlowDevice>(std::move(d), this);
  }
  std::shared_ptr<audio_io::FakeHost> inner_;
};

struct Rig {
  testing::TestContext tc;
  CommandTable table;
  std::shared_ptr<audio_io::FakeHost> host = std::make_shared<audio_io::FakeHost>();
  std::shared_ptr<engine::EngineShared> engine = std::make_shared<engine::EngineShared>();
  std::shared_ptr<media::SourceRegistry> registry = std::make_shared<media::SourceRegistry>();
  std::shared_ptr<Recorder> rec;
  std::filesystem::path home;

  explicit Rig(RecorderOptions o = quick_options())
      : rec(std::make_shared<Recorder>(std::move(o))) {
    char tmpl[] = "/tmp/morvane-rec-test.XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    register_commands(table);
    tc.states->manage(engine);
    tc.states->manage(registry);
    tc.states->manage(rec);
    audio_io::FakeDeviceSpec mic;
    mic.name = "Mic A";
    mic.input = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::F32};
    host->add_device(mic);
    audio_io::FakeDeviceSpec speakers;
    speakers.name = "Speakers";
    speakers.output = audio_io::DeviceConfig{2, 48000, audio_io::SampleFormat::F32};
    host->add_device(speakers);
    host->set_default_input("Mic A");
    audio_io::set_host(host);
  }
  ~Rig() {
    rec->flags->stop.store(true);
    // Lets the capture thread of a recording the test left running close its stream.
    std::this_thread::sleep_for(20ms);
    audio_io::set_host(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  testing::Outcome call(std::string name, json::Value args = json::Value::object()) {
    return testing::invoke(table, tc.ctx(), std::move(name), std::move(args));
  }
  // Feeds `samples` to the playing input streams in device-sized buffers.
  void feed(const std::vector<float>& samples, size_t channels, size_t buffer_frames = 480) {
    const size_t step = buffer_frames * channels;
    for (size_t i = 0; i < samples.size(); i += step) {
      std::vector<float> part(samples.begin() + i,
                              samples.begin() + std::min(samples.size(), i + step));
      host->pump(part.size() / channels, &part);
    }
  }
};

}  // namespace morvane::recording::fixtures
