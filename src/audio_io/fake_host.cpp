#include "audio_io/fake_host.hpp"

#include <algorithm>
#include <chrono>

namespace morvane::audio_io {

struct FakeHost::StreamRec {
  std::string device;
  bool output = true;
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  OutputCallback out_cb;
  InputCallback in_cb;
  ErrorCallback err_cb;
  bool playing = false;
  bool dead = false;
  std::mutex run;  // held while a callback runs, so destroying waits for it
};

class FakeStream : public Stream {
 public:
  FakeStream(std::shared_ptr<FakeHost> host, std::shared_ptr<FakeHost::StreamRec> rec,
             bool fail_play)
      : host_(std::move(host)), rec_(std::move(rec)), fail_play_(fail_play) {}
  ~FakeStream() override {
    {
      std::lock_guard lk(host_->m_);
      host_->streams_.erase(rec_);
    }
    std::lock_guard run(rec_->run);  // no callback runs after this
    rec_->playing = false;
  }
  Status play() override {
    if (fail_play_) return err("fake device refused to start");
    std::lock_guard lk(host_->m_);
    if (rec_->dead) return err("fake device is gone");
    rec_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<FakeHost::StreamRec> rec_;
  bool fail_play_;
};

class FakeDevice : public Device {
 public:
  FakeDevice(std::shared_ptr<FakeHost> host, FakeDeviceSpec spec)
      : host_(std::move(host)), spec_(std::move(spec)) {}

  Result<std::string> name() const override {
    if (spec_.fail_name) return err("fake device name unreadable");
    return spec_.name;
  }
  Result<DeviceConfig> default_output_config() const override {
    auto s = current();
    if (!s || !s->output) return err("fake device has no output configuration");
    return *s->output;
  }
  Result<DeviceConfig> default_input_config() const override {
    auto s = current();
    if (!s || !s->input) return err("fake device has no input configuration");
    return *s->input;
  }
  bool is_input() const override { return spec_.input.has_value(); }
  bool shares_callback_thread() const override { return spec_.shared_callback_thread; }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& c, SampleFormat f,
                                                      OutputCallback data,
                                                      ErrorCallback error) override {
    return build(c, f, true, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& c, SampleFormat f,
                                                     InputCallback data,
                                                     ErrorCallback error) override {
    return build(c, f, false, nullptr, std::move(data), std::move(error));
  }

 private:
  std::optional<FakeDeviceSpec> current() const {
    std::lock_guard lk(host_->m_);
    for (const auto& s : host_->specs_)
      if (s.name == spec_.name) return s;
    return std::nullopt;
  }
  Result<std::unique_ptr<Stream>> build(const StreamConfig& c, SampleFormat f, bool output,
                                        OutputCallback out_cb, InputCallback in_cb,
                                        ErrorCallback err_cb) {
    auto s = current();
    {
      std::lock_guard lk(host_->m_);
      host_->builds_[spec_.name]++;
    }
    if (!s) return err("fake device is gone");
    if (s->fail_build) return err("fake device refused the stream");
    auto rec = std::make_shared<FakeHost::StreamRec>();
    rec->device = spec_.name;
    rec->output = output;
    rec->config = c;
    if (rec->config.buffer_frames == 0) rec->config.buffer_frames = s->buffer_frames;
    rec->format = f;
    rec->out_cb = std::move(out_cb);
    rec->in_cb = std::move(in_cb);
    rec->err_cb = std::move(err_cb);
    {
      std::lock_guard lk(host_->m_);
      host_->streams_.insert(rec);
    }
    return std::unique_ptr<Stream>(new FakeStream(host_, rec, s->fail_play));
  }

  std::shared_ptr<FakeHost> host_;
  FakeDeviceSpec spec_;
};

FakeHost::~FakeHost() { stop_driver(); }

void FakeHost::add_device(FakeDeviceSpec spec) {
  std::lock_guard lk(m_);
  specs_.push_back(std::move(spec));
}

void FakeHost::remove_device(const std::string& name) {
  std::vector<std::shared_ptr<StreamRec>> lost;
  {
    std::lock_guard lk(m_);
    specs_.erase(std::remove_if(specs_.begin(), specs_.end(),
                                [&](const FakeDeviceSpec& s) { return s.name == name; }),
                 specs_.end());
    for (const auto& r : streams_)
      if (r->device == name) {
        r->dead = true;
        r->playing = false;
        lost.push_back(r);
      }
    if (default_out_ == name) default_out_.reset();
    if (default_in_ == name) default_in_.reset();
  }
  for (auto& r : lost)
    if (r->err_cb) r->err_cb(StreamError{true, "The requested device is no longer available."});
}

void FakeHost::set_default_output(std::optional<std::string> name) {
  std::lock_guard lk(m_);
  default_out_ = std::move(name);
}
void FakeHost::set_default_input(std::optional<std::string> name) {
  std::lock_guard lk(m_);
  default_in_ = std::move(name);
}
void FakeHost::set_output_rate(const std::string& name, uint32_t rate) {
  std::lock_guard lk(m_);
  for (auto& s : specs_)
    if (s.name == name && s.output) s.output->sample_rate = rate;
}
void FakeHost::set_fail_build(const std::string& name, bool fail) {
  std::lock_guard lk(m_);
  for (auto& s : specs_)
    if (s.name == name) s.fail_build = fail;
}

DevicePtr FakeHost::make_device(const std::string& name) {
  for (const auto& s : specs_)
    if (s.name == name) return std::make_shared<FakeDevice>(shared_from_this(), s);
  return nullptr;
}

DevicePtr FakeHost::default_output_device() {
  std::lock_guard lk(m_);
  return default_out_ ? make_device(*default_out_) : nullptr;
}
DevicePtr FakeHost::default_input_device() {
  std::lock_guard lk(m_);
  return default_in_ ? make_device(*default_in_) : nullptr;
}

Result<std::vector<DevicePtr>> FakeHost::devices() {
  if (devices_fail_) return err("fake device list unreadable");
  std::lock_guard lk(m_);
  std::vector<DevicePtr> out;
  for (const auto& s : specs_) out.push_back(std::make_shared<FakeDevice>(shared_from_this(), s));
  return out;
}

void FakeHost::request_mic_access(std::function<void(bool)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard lk(m_);
    answer = mic_answer_;
  }
  if (answer) {
    mic_status_ = *answer ? MicStatus::Authorized : MicStatus::Denied;
    done(*answer);
  }
}

void FakeHost::pump(size_t frames, const std::vector<float>* input) {
  std::vector<std::shared_ptr<StreamRec>> live;
  {
    std::lock_guard lk(m_);
    for (const auto& r : streams_)
      if (r->playing) live.push_back(r);
  }
  for (auto& r : live) {
    std::lock_guard run(r->run);
    if (!r->playing) continue;
    const size_t ch = r->config.channels;
    if (r->output) {
      std::vector<char> buf(frames * ch * sample_bytes(r->format));
      r->out_cb(buf.data(), frames * ch);
      std::vector<float> back(frames * ch);
      convert_input(buf.data(), back.data(), back.size(), r->format);
      std::lock_guard lk(m_);
      last_output_[r->device] = std::move(back);
    } else {
      std::vector<float> in = input ? *input : std::vector<float>(frames * ch, 0.0f);
      std::vector<char> raw(in.size() * sample_bytes(r->format));
      convert_output(in.data(), raw.data(), in.size(), r->format);
      r->in_cb(raw.data(), in.size());
    }
  }
}

void FakeHost::start_driver(size_t frames, std::chrono::milliseconds period) {
  stop_driver();
  driver_stop_ = false;
  driver_ = std::thread([this, frames, period] {
    while (!driver_stop_) {
      pump(frames);
      std::this_thread::sleep_for(period);
    }
  });
}

void FakeHost::stop_driver() {
  driver_stop_ = true;
  if (driver_.joinable()) driver_.join();
}

int FakeHost::builds(const std::string& name) {
  std::lock_guard lk(m_);
  return builds_[name];
}
int FakeHost::live_streams() {
  std::lock_guard lk(m_);
  return static_cast<int>(streams_.size());
}
std::vector<float> FakeHost::last_output(const std::string& name) {
  std::lock_guard lk(m_);
  return last_output_[name];
}

}  // namespace morvane::audio_io
