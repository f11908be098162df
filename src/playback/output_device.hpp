// The output side: the "morvane-audio" supervisor that follows the system's default output
// device, and the stream builder with its data and error handlers.
//
// The supervisor polls the default output device every 750 ms. It rebuilds the stream when the
// device's name or default rate changes or when the stream reported its device gone; a build
// that failed for one device identity (name, rate) is retried only after more than 5 s. It is
// the only writer of `output_available` and writes `sample_rate` before each build.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio_io/device.hpp"
#include "engine/engine_shared.hpp"

namespace morvane::playback {

inline constexpr std::chrono::milliseconds kOutputPoll{750};
inline constexpr std::chrono::milliseconds kOutputRetry{5000};

// Builds a (not yet started) output stream on `device` whose data handler renders the live mix
// and converts it to `format`; the device layer's error text on failure.
Result<std::unique_ptr<audio_io::Stream>> build_output_stream(
    audio_io::Device& device, const audio_io::StreamConfig& config, audio_io::SampleFormat format,
    std::shared_ptr<engine::EngineShared> engine);

// Devices whose callbacks share a thread (`shares_callback_thread`) get a stream that renders
// ahead on "morvane-render" (see render_ahead.hpp); others render inside the callback.

class RenderAhead;
// The render-ahead side of a stream built above, or nullptr when it renders in the callback.
RenderAhead* render_ahead_of(audio_io::Stream& stream);

// The stream error handler: logs the error and flags device loss. Any thread.
void handle_stream_error(engine::EngineShared& engine, const audio_io::StreamError& error);

class OutputSupervisor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::function<Clock::time_point()> now;        // monotonic clock; steady_clock by default
    std::function<void(const std::string&)> log;  // one diagnostic line; standard error by default
  };

  // The output thread only.
  OutputSupervisor(std::shared_ptr<engine::EngineShared> engine, Options options = {});
  ~OutputSupervisor();
  OutputSupervisor(const OutputSupervisor&) = delete;
  OutputSupervisor& operator=(const OutputSupervisor&) = delete;

  // One pass: identify the default device, drop a stream that lost or changed its device, and
  // build one when there is none (respecting the back-off).
  void pass();
  bool has_stream() const { return current_.has_value(); }

 private:
  using Identity = std::pair<std::string, uint32_t>;
  struct Current {
    std::unique_ptr<audio_io::Stream> stream;
    Identity id;
  };
  void build(const Identity& id);
  void destroy();

  std::shared_ptr<engine::EngineShared> engine_;
  Options options_;
  std::optional<Current> current_;
  std::optional<std::pair<Clock::time_point, Identity>> last_failure_;
};

// The body of "morvane-audio": one pass, then `poll`, forever, or until `stop` is set (tests).
void output_device_loop(std::shared_ptr<engine::EngineShared> engine,
                        std::chrono::milliseconds poll = kOutputPoll,
                        const std::atomic<bool>* stop = nullptr,
                        OutputSupervisor::Options options = {});

// Starts "morvane-audio", detached, with its own reference to the engine state; the operating
// system's error text when the thread cannot be created.
Status start_output_thread(std::shared_ptr<engine::EngineShared> engine);

}  // namespace morvane::playback
