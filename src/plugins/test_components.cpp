/*
 * Provides six stereo effect components that differ only in subtype, parameters and a few subtype
 * checks inside one unit class. A component hands copies of its parameter table to the units it
 * creates, so units share no values. A host creates a unit, sets format, callback and parameters,
 * initialises it, then renders by pulling input through the callback. Set, render, reset and
 * dispose calls go to one process-wide log guarded by a mutex, which tests read as a copy.
 */
#include "plugins/test_components.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace morvane::plugins {
namespace {

std::mutex g_events_mutex;
std::vector<TestUnitEvent> g_events;

void record(TestUnitEvent e) {
  std::lock_guard lk(g_events_mutex);
  g_events.push_back(std::move(e));
}

constexpr uint32_t kMvtn = fourcc("Mvtn");

struct Param {
  std::optional<std::string> name;
  ParamUnit unit = ParamUnit::Generic;
  float min = 0, max = 1, def = 0;
  bool logarithmic = false;
};

class TestUnit final : public AudioUnit {
 public:
  TestUnit(uint32_t subtype, std::map<uint32_t, Param> params)
      : subtype_(subtype), params_(std::move(params)) {
    // Only ids from the table get a value here, so `values_` also serves as the list of ids that
    // get_parameter and set_parameter accept.
    for (auto& [id, p] : params_) values_[id] = p.def;
  }
  // The log is global, so this event can still be read after the unit is gone.
  ~TestUnit() override { record({"dispose", subtype_}); }

  OSStatus set_maximum_frames_per_slice(uint32_t frames) override {
    max_frames_ = frames;
    return kNoErr;
  }
  OSStatus set_stream_format(Scope, uint32_t, const StreamFormat& f) override {
    if (f.channels_per_frame != 2 || f.format_id != kFormatLinearPCM)
      return kErrFormatNotSupported;
    rate_ = f.sample_rate;
    return kNoErr;
  }
  OSStatus set_input_callback(InputCallback cb, void* ref) override {
    cb_ = cb;
    ref_ = ref;
    return kNoErr;
  }
  OSStatus initialize() override {
    // The status is the four characters packed into an integer. `initialized_` stays false, so a
    // later render answers kErrUninitialized.
    if (subtype_ == fourcc("ifal")) return static_cast<OSStatus>(fourcc("init"));
    initialized_ = true;
    return kNoErr;
  }
  OSStatus uninitialize() override {
    initialized_ = false;
    return kNoErr;
  }
  // Read from the current value on each call, so setting parameter 0 to 2.5 makes the next query
  // answer 2.5 seconds without initialising again.
  OSStatus latency(double* seconds) override {
    *seconds = subtype_ == fourcc("late") ? static_cast<double>(values_[0]) : 0.0;
    return kNoErr;
  }
  OSStatus parameter_list_size(uint32_t* bytes) override {
    *bytes = static_cast<uint32_t>(params_.size() * 4);
    return kNoErr;
  }
  OSStatus parameter_list(uint32_t* ids, uint32_t count) override {
    // `count` is a number of ids, whereas parameter_list_size answers bytes: five parameters give
    // 20 bytes and need a count of 5. The map writes the ids in ascending order.
    if (count < params_.size()) return kParamErr;
    for (auto& [id, p] : params_) *ids++ = id;
    return kNoErr;
  }
  OSStatus parameter_info(uint32_t id, ParameterInfo* info) override {
    auto it = params_.find(id);
    if (it == params_.end()) return kErrInvalidParameter;
    *info = ParameterInfo{};
    const Param& p = it->second;
    if (p.name) {
      info->cf_name = *p.name;
      // Copies at most one byte less than the array holds; the last byte keeps the zero from
      // `ParameterInfo{}`, so a long name is cut but still terminated.
      std::strncpy(info->name, p.name->c_str(), sizeof(info->name) - 1);
    }
    info->unit = p.unit;
    info->min = p.min;
    info->max = p.max;
    info->default_value = p.def;
    info->flags = kParamFlagIsReadable | kParamFlagIsWritable |
                  (p.name ? kParamFlagHasCFNameString : 0) |
                  (p.logarithmic ? kParamFlagDisplayLogarithmic : 0);
    return kNoErr;
  }
  OSStatus get_parameter(uint32_t id, Scope, uint32_t, float* value) override {
    auto it = values_.find(id);
    if (it == values_.end()) return kErrInvalidParameter;
    *value = it->second;
    return kNoErr;
  }
  OSStatus set_parameter(uint32_t id, Scope, uint32_t, float value, uint32_t) override {
    // Logged before the checks, so refused values appear in the log too. The min and max of the
    // table are not enforced: a value of 5 for the gain is stored as it is.
    record({"set", subtype_, id, value});
    if (!values_.count(id)) return kErrInvalidParameter;
    if (id == 3 && subtype_ == fourcc("gain") && value < 0) return kErrInvalidParameter;
    values_[id] = value;
    return kNoErr;
  }
  OSStatus render(uint32_t* flags, const TimeStamp& time, uint32_t, uint32_t frames,
                  BufferList* io) override {
    record({"render", subtype_, 0, 0, time.sample_time, frames});
    // Counts refused renders as well, and neither reset nor initialize sets it back.
    ++renders_;
    if (!initialized_) return kErrUninitialized;
    // Equality makes the failure a single one: with the default 3, the third render fails and the
    // fourth works again. Fractions are cut, so 2.9 means the second render.
    if (subtype_ == fourcc("fail") && renders_ == static_cast<int>(values_[0]))
      return kErrCannotDoInCurrentContext;
    if (frames > max_frames_) return kErrTooManyFramesToProcess;
    BufferList in;
    in.count = 2;
    // One channel per buffer at 4 bytes a sample, so 256 frames make 1024 bytes. The null pointer
    // leaves it to the callback to supply the data address, which the loop below reads.
    in.buffers[0] = {1, frames * 4, nullptr};
    in.buffers[1] = {1, frames * 4, nullptr};
    OSStatus st = cb_ ? cb_(ref_, flags, &time, 0, frames, &in) : kParamErr;
    // A failed or absent callback returns before `io` is written.
    if (st != kNoErr) return st;
    float g = subtype_ == fourcc("gain") ? values_[0] : subtype_ == fourcc("fail") ? 0.5f : 1.0f;
    for (int c = 0; c < 2; ++c) {
      float* out = io->buffers[c].data;
      const float* src = in.buffers[c].data;
      for (uint32_t f = 0; f < frames; ++f) out[f] = g * src[f];
    }
    return kNoErr;
  }
  OSStatus reset(Scope, uint32_t) override {
    record({"reset", subtype_});
    return kNoErr;
  }

 private:
  uint32_t subtype_;
  std::map<uint32_t, Param> params_;
  std::map<uint32_t, float> values_;
  InputCallback cb_ = nullptr;
  void* ref_ = nullptr;
  // The limit that applies until set_maximum_frames_per_slice is called; a larger render is
  // refused, not split.
  uint32_t max_frames_ = 1156;
  double rate_ = 0;
  bool initialized_ = false;
  int renders_ = 0;
};

class TestComponent final : public Component {
 public:
  TestComponent(uint32_t subtype, uint32_t flags, std::string name,
                std::map<uint32_t, Param> params)
      : subtype_(subtype), flags_(flags), name_(std::move(name)), params_(std::move(params)) {}
  OSStatus description(ComponentDescription* out) const override {
    *out = {kTypeEffect, subtype_, kMvtn, flags_, 0};
    return kNoErr;
  }
  OSStatus copy_name(std::string* out) const override {
    *out = name_;
    return kNoErr;
  }
  OSStatus version(uint32_t* out) const override {
    *out = 0x00010203;
    return kNoErr;
  }
  // The caller owns the new unit, which starts from the default values whatever was set on earlier
  // units.
  OSStatus instantiate(std::unique_ptr<AudioUnit>* out) const override {
    *out = std::make_unique<TestUnit>(subtype_, params_);
    return kNoErr;
  }

 private:
  uint32_t subtype_, flags_;
  std::string name_;
  std::map<uint32_t, Param> params_;
};

}  // namespace

const std::vector<const Component*>& test_components() {
  // Built once, on the first call, and the components are never deleted, so their pointers stay
  // valid until the process ends.
  static const std::vector<const Component*> list = [] {
    // The ids have gaps, so a host that takes a list position for an id fails here: position 1 is
    // id 3.
    std::map<uint32_t, Param> gain = {
        {0, {"Gain", ParamUnit::LinearGain, 0, 4, 1}},
        {3, {"Strict", ParamUnit::Generic, 0, 1, 0}},
        {7, {std::nullopt, ParamUnit::Generic, 0, 1, 0}},
        {9, {"Nine", ParamUnit::Hertz, 20, 20000, 1000, true}},
        {10, {"Ten", ParamUnit::Decibels, -24, 24, 0}},
    };
    std::map<uint32_t, Param> late = {{0, {"Latency", ParamUnit::Seconds, 0, 100, 0}}};
    std::map<uint32_t, Param> fail = {{0, {"Fail at", ParamUnit::Generic, 1, 100, 3}}};
    return std::vector<const Component*>{
        new TestComponent(fourcc("gain"), kFlagCanLoadInProcess, "Morvane Test: Gain", gain),
        new TestComponent(fourcc("late"), kFlagCanLoadInProcess, "Morvane Test: Latency", late),
        new TestComponent(fourcc("fail"), kFlagCanLoadInProcess, "Morvane Test: Fails", fail),
        new TestComponent(fourcc("ifal"), kFlagCanLoadInProcess, "Morvane Test: Init Fails", {}),
        new TestComponent(fourcc("asyn"), kFlagIsV3 | kFlagRequiresAsyncInstantiation,
                          "Async Only", {}),
        new TestComponent(1, kFlagCanLoadInProcess, "Morvane Test: Odd Code", {}),
    };
  }();
  return list;
}

std::vector<TestUnitEvent> test_unit_events() {
  // The copy is made under the lock, so units on other threads can go on recording while the
  // caller walks the result.
  std::lock_guard lk(g_events_mutex);
  return g_events;
}

// Units still alive keep recording, so their dispose events can turn up after a clear.
void clear_test_unit_events() {
  std::lock_guard lk(g_events_mutex);
  g_events.clear();
}

}  // namespace morvane::plugins
