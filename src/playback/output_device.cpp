#include "playback/output_device.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/threads.hpp"
#include "engine/mixer.hpp"
#include "playback/output_render.hpp"
#include "playback/render_ahead.hpp"

namespace morvane::playback {

void handle_stream_error(engine::EngineShared& engine, const audio_io::StreamError& error) {
  std::fprintf(stderr, "[morvane audio] stream error: %s\n", error.text.c_str());
  if (error.device_not_available) engine.output_stream_failed.store(true, std::memory_order_release);
}

namespace {

// A device stream fed from a RenderAhead ring. The device's callbacks stop before the render
// thread does, and the render state outlives both.
class AheadStream final : public audio_io::Stream {
 public:
  AheadStream(std::shared_ptr<RenderAhead> ahead, std::unique_ptr<audio_io::Stream> device)
      : ahead_(std::move(ahead)), device_(std::move(device)) {}
  ~AheadStream() override {
    device_.reset();
    ahead_->stop();
  }
  Status play() override { return device_->play(); }
  uint64_t underflows() const override { return device_->underflows(); }
  RenderAhead& ahead() { return *ahead_; }

 private:
  std::shared_ptr<RenderAhead> ahead_;
  std::unique_ptr<audio_io::Stream> device_;
};

}  // namespace

RenderAhead* render_ahead_of(audio_io::Stream& stream) {
  auto* s = dynamic_cast<AheadStream*>(&stream);
  return s ? &s->ahead() : nullptr;
}

Result<std::unique_ptr<audio_io::Stream>> build_output_stream(
    audio_io::Device& device, const audio_io::StreamConfig& config, audio_io::SampleFormat format,
    std::shared_ptr<engine::EngineShared> engine) {
  auto render = std::make_shared<OutputRender>(engine, config.channels, config.sample_rate);
  render->preparer->start_worker();
  audio_io::ErrorCallback error = [engine](const audio_io::StreamError& e) {
    handle_stream_error(*engine, e);
  };
  if (device.shares_callback_thread()) {
    auto ahead = std::make_shared<RenderAhead>(render);
    MV_TRY_STATUS(ahead->start());
    // The device's thread; never allocates, waits or frees: copies finished blocks.
    audio_io::OutputCallback copy = [ahead, format](void* buffer, size_t n) {
      set_in_audio_callback(true);
      ahead->read(buffer, n, format);
      set_in_audio_callback(false);
    };
    auto stream = device.build_output_stream(config, format, std::move(copy), std::move(error));
    if (!stream.ok()) {
      ahead->stop();
      return err(stream.error());
    }
    return std::unique_ptr<audio_io::Stream>(new AheadStream(ahead, std::move(*stream)));
  }
  // The device's real-time thread; never allocates, waits or frees. Buffers larger than the
  // reserved scratch are rendered in pieces of it.
  const size_t width = audio_io::sample_bytes(format);
  audio_io::OutputCallback data = [render, format, width](void* buffer, size_t n) {
    set_in_audio_callback(true);
    OutputRender& r = *render;
    const size_t piece = kScratchFrames * r.channels;
    engine::EngineShared& e = *r.engine;
    // The play clock: the first frame rendered now is heard after the stream's latency.
    if (e.playing.load(std::memory_order_relaxed) && e.play_rate.load(std::memory_order_relaxed) == 1.0 &&
        e.pending_seek_us.load(std::memory_order_acquire) < 0 && r.last_graph) {
      const audio_io::CallbackTiming timing = audio_io::callback_timing();
      engine::PlayAnchor a;
      a.callback_ns = timing.now_ns;
      a.output_latency = timing.latency_sec;
      a.heard_ns = timing.now_ns + static_cast<int64_t>(timing.latency_sec * 1e9);
      a.position = r.play_pos;
      e.publish_play_anchor(a);
    }
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t done = 0; done < n;) {
      const size_t k = std::min(piece, n - done);
      r.scratch.resize(k);
      render_output(r, r.scratch);
      audio_io::convert_output(r.scratch.data(), out + done * width, k, format);
      done += k;
    }
    set_in_audio_callback(false);
  };
  return device.build_output_stream(config, format, std::move(data), std::move(error));
}

OutputSupervisor::OutputSupervisor(std::shared_ptr<engine::EngineShared> engine, Options options)
    : engine_(std::move(engine)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.log)
    options_.log = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
}

OutputSupervisor::~OutputSupervisor() { destroy(); }

void OutputSupervisor::destroy() {
  if (!current_) return;
  current_->stream.reset();  // stops the callbacks, then releases the render state
  current_.reset();
  engine_->output_available.store(false);
}

void OutputSupervisor::pass() {
  // 1. The default device's identity.
  std::optional<Identity> id;
  if (audio_io::DevicePtr dev = audio_io::host_ptr()->default_output_device()) {
    auto name = dev->name();
    auto cfg = name.ok() ? dev->default_output_config() : Result<audio_io::DeviceConfig>(err(""));
    if (name.ok() && cfg.ok()) id = Identity{*name, cfg->sample_rate};
  }
  // 2. Device loss reported by the stream; cleared in every pass.
  const bool failed = engine_->output_stream_failed.exchange(false, std::memory_order_acq_rel);

  if (current_) {
    // 3. Keep the stream unless its device went away or changed.
    if (id && !failed && *id == current_->id) return;
    destroy();
    if (id) build(*id);
    return;
  }
  // 4. No stream.
  if (!id) {
    last_failure_.reset();
    return;
  }
  if (last_failure_ && last_failure_->second == *id &&
      options_.now() - last_failure_->first <= kOutputRetry)
    return;
  engine_->output_available.store(false);
  build(*id);
}

void OutputSupervisor::build(const Identity& id) {
  std::string error;
  audio_io::DevicePtr dev = audio_io::host_ptr()->default_output_device();
  if (!dev) {
    error = "no output device";
  } else if (auto cfg = dev->default_output_config(); !cfg.ok()) {
    error = cfg.error();
  } else {
    // Sources at another rate than the new output's are converted for it; the graph the page
    // sent before carries the conversions for the rate the output had then.
    if (engine_->sample_rate.exchange(cfg->sample_rate) != cfg->sample_rate)
      engine::convert_published_sources_for_mix(*engine_, cfg->sample_rate);
    auto stream = build_output_stream(*dev, {cfg->channels, cfg->sample_rate, 0}, cfg->format,
                                      engine_);
    if (!stream.ok()) {
      error = stream.error();
    } else if (Status started = (*stream)->play(); !started.ok()) {
      error = started.error();
    } else {
      engine_->output_available.store(true);
      last_failure_.reset();
      current_ = Current{std::move(*stream), id};
      return;
    }
  }
  options_.log("[morvane audio] output failed: " + error + " (playback paused)");
  last_failure_ = std::make_pair(options_.now(), id);
}

void output_device_loop(std::shared_ptr<engine::EngineShared> engine,
                        std::chrono::milliseconds poll, const std::atomic<bool>* stop,
                        OutputSupervisor::Options options) {
  OutputSupervisor supervisor(std::move(engine), std::move(options));
  while (!stop || !stop->load()) {
    supervisor.pass();
    std::this_thread::sleep_for(poll);  // resumes after a signal for the time left
  }
}

Status start_output_thread(std::shared_ptr<engine::EngineShared> engine) {
  auto t = spawn_thread("morvane-audio", [engine] { output_device_loop(engine); });
  if (!t.ok()) return err(t.error());
  t->detach();
  return {};
}

}  // namespace morvane::playback
