// The audio device layer: default devices, device lists, configurations and streams with a
// real-time data callback and an error callback that reports a vanished device. One process-
// wide host serves it: PulseAudio (which also serves PipeWire), or a fake installed by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::audio_io {

enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

size_t sample_bytes(SampleFormat f);
const char* format_name(SampleFormat f);

// A device's default configuration in one direction.
struct DeviceConfig {
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// What a stream is built with; buffer_frames 0 takes the device's default.
struct StreamConfig {
  uint16_t channels = 2;
  uint32_t sample_rate = 48000;
  uint32_t buffer_frames = 0;
};

struct StreamError {
  bool device_not_available = false;  // the device went away; the stream has stopped
  std::string text;
};

// Real-time callbacks. `data` holds `samples` interleaved samples (whole frames) in the
// stream's format; an input callback given no `data` is told of a hole of `samples` samples
// that the device skipped. They must not allocate, block or throw.
using OutputCallback = std::function<void(void* data, size_t samples)>;
using InputCallback = std::function<void(const void* data, size_t samples)>;
// May run on the real-time thread or on the layer's notification thread.
using ErrorCallback = std::function<void(const StreamError& error)>;

class Stream {
 public:
  // Destroying a stream stops its callbacks before anything it owns is released.
  virtual ~Stream() = default;
  virtual Status play() = 0;
  // How often an output stream's device ran out of samples since it was built (0 where the
  // layer does not tell). Any thread.
  virtual uint64_t underflows() const { return 0; }
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<DeviceConfig> default_output_config() const = 0;
  virtual Result<DeviceConfig> default_input_config() const = 0;
  // True when the device can capture (it has at least one input configuration).
  virtual bool is_input() const = 0;
  // True when the layer runs this device's stream callbacks on a thread it shares with device
  // queries and other streams (PulseAudio's main loop), so a heavy output callback should
  // render ahead on a thread of its own and only copy in the callback.
  virtual bool shares_callback_thread() const { return false; }
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              SampleFormat format,
                                                              OutputCallback data,
                                                              ErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             SampleFormat format,
                                                             InputCallback data,
                                                             ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// Microphone permission as the desktop reports it. Linux desktops have no such gate, so the
// real host always answers Authorized; the fake answers whatever a test sets.
enum class MicStatus : uint8_t { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

class Host {
 public:
  virtual ~Host() = default;
  virtual DevicePtr default_output_device() = 0;  // null when there is none
  virtual DevicePtr default_input_device() = 0;   // null when there is none
  // Every device in the system's order; an error when the list cannot be read.
  virtual Result<std::vector<DevicePtr>> devices() = 0;
  virtual MicStatus mic_status() = 0;
  // Asks for access; `done` receives the answer at most once, on any thread.
  virtual void request_mic_access(std::function<void(bool granted)> done) = 0;
};

// The process-wide host: PulseAudio unless a test installed another.
Host& host();
std::shared_ptr<Host> host_ptr();
void set_host(std::shared_ptr<Host> h);

// When a data callback runs and how far its samples are from the sound: the monotonic time
// (CLOCK_MONOTONIC, nanoseconds) the callback was entered, and the latency the audio server
// reported for the stream then. Output: from the first sample the callback fills to its being
// played. Input: from the capture of the first sample handed over to the callback's entry.
struct CallbackTiming {
  int64_t now_ns = 0;
  double latency_sec = 0.0;
  bool latency_known = false;  // false where the layer does not tell (the latency reads 0)
  bool from_layer = false;     // the layer set it (it may tell the latency in a later callback)
};
// Inside a data callback: its timing as the layer set it; elsewhere (or where the layer sets
// none) the time now and no latency. Real-time safe.
CallbackTiming callback_timing() noexcept;
// The layer, around a data callback on its thread; `none` clears it.
void set_callback_timing(const CallbackTiming& timing) noexcept;
void clear_callback_timing() noexcept;
int64_t monotonic_ns() noexcept;

// The ten output conversions: each float is clamped to [-1, 1] (non-finite → 0), then scaled,
// truncated and saturated for integer formats. Real-time safe.
void convert_output(const float* in, void* out, size_t n, SampleFormat format) noexcept;
// The ten input conversions to float: integers scaled by 2^-(N-1) (unsigned made signed by
// flipping the top bit), floats unchanged (f64 rounded to f32). Real-time safe.
void convert_input(const void* in, float* out, size_t n, SampleFormat format) noexcept;

}  // namespace morvane::audio_io
