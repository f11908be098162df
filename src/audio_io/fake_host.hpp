// A scripted device host for tests: devices with configurations, failures on demand, a vanishing
// device, a changing default, any microphone status, and streams whose callbacks a test drives
// by hand (`pump`) or from a driver thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "audio_io/device.hpp"

namespace morvane::audio_io {

class FakeHost;

struct FakeDeviceSpec {
  std::string name;
  std::optional<DeviceConfig> output;  // absent: no output side
  std::optional<DeviceConfig> input;   // absent: not an input device
  uint32_t buffer_frames = 256;
  bool fail_name = false;
  bool fail_build = false;
  bool fail_play = false;
  bool shared_callback_thread = false;  // answered by `shares_callback_thread`
};

class FakeHost : public Host, public std::enable_shared_from_this<FakeHost> {
 public:
  ~FakeHost() override;

  // Scripting (any thread).
  void add_device(FakeDeviceSpec spec);
  void remove_device(const std::string& name);  // vanishes: its streams report the loss
  void set_default_output(std::optional<std::string> name);
  void set_default_input(std::optional<std::string> name);
  void set_output_rate(const std::string& name, uint32_t rate);
  void set_fail_build(const std::string& name, bool fail);
  void set_mic_status(MicStatus s) { mic_status_ = s; }
  // How a pending access request is answered: nullopt leaves it unanswered.
  void set_mic_answer(std::optional<bool> granted) {
    std::lock_guard lk(m_);
    mic_answer_ = granted;
  }
  void set_devices_fail(bool fail) { devices_fail_ = fail; }

  // Driving streams: runs one buffer of every playing stream (output callbacks get a buffer of
  // `frames` frames; input callbacks get `input` samples, or silence of `frames` frames).
  void pump(size_t frames, const std::vector<float>* input = nullptr);
  // Starts/stops a thread that pumps every `period` with `frames` frames of silence input.
  void start_driver(size_t frames, std::chrono::milliseconds period);
  void stop_driver();

  // Observations.
  int builds(const std::string& name);
  int live_streams();
  // The last buffer an output stream of `name` produced, converted back to floats.
  std::vector<float> last_output(const std::string& name);

  // Host.
  DevicePtr default_output_device() override;
  DevicePtr default_input_device() override;
  Result<std::vector<DevicePtr>> devices() override;
  MicStatus mic_status() override { return mic_status_; }
  void request_mic_access(std::function<void(bool)> done) override;

  struct StreamRec;

 private:
  friend class FakeDevice;
  friend class FakeStream;
  DevicePtr make_device(const std::string& name);

  std::mutex m_;
  std::vector<FakeDeviceSpec> specs_;
  std::optional<std::string> default_out_, default_in_;
  std::map<std::string, int> builds_;
  std::set<std::shared_ptr<StreamRec>> streams_;
  std::map<std::string, std::vector<float>> last_output_;
  std::atomic<MicStatus> mic_status_{MicStatus::Authorized};
  std::optional<bool> mic_answer_ = true;
  std::atomic<bool> devices_fail_{false};
  std::thread driver_;
  std::atomic<bool> driver_stop_{false};
};

}  // namespace morvane::audio_io
