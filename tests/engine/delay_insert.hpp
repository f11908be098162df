// A plug-in stand-in for the engine's tests: an insert that delays its input by a fixed number
// of frames (its component sub-type), and a host that makes one for every unit of type "test".
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/mixer.hpp"

namespace morvane::engine::test_inserts {

class DelayInsert : public Insert {
 public:
  explicit DelayInsert(uint32_t latency) : line_(2 * latency, 0.0f), latency_(latency) {}
  uint32_t latency() const override { return latency_; }
  void render(float* buf, size_t frames) noexcept override {
    for (size_t i = 0; i < frames; ++i) {
      std::swap(buf[2 * i], line_[2 * pos_]);
      std::swap(buf[2 * i + 1], line_[2 * pos_ + 1]);
      pos_ = (pos_ + 1) % latency_;
    }
  }
  void apply_parameters(const std::map<std::string, float>&) override {}
  void reset() noexcept override {
    std::fill(line_.begin(), line_.end(), 0.0f);
    pos_ = 0;
  }

 private:
  std::vector<float> line_;
  size_t pos_ = 0;
  uint32_t latency_;
};

class DelayHost : public InsertHost {
 public:
  Result<std::unique_ptr<Insert>> create(const AudioUnitSpec& spec, float) const override {
    if (spec.component_type != "test") return err("Audio Unit not installed");
    return std::unique_ptr<Insert>(new DelayInsert(std::stoul(spec.component_sub_type)));
  }
};

}  // namespace morvane::engine::test_inserts
