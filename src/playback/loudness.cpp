#include "playback/loudness.hpp"

#include <ebur128.h>

namespace morvane::playback {
namespace {

class Ebur128Meter : public engine::LoudnessMeter {
 public:
  explicit Ebur128Meter(ebur128_state* st) : st_(st) {}
  ~Ebur128Meter() override { ebur128_destroy(&st_); }

  bool add_frames(const float* stereo, size_t frames) noexcept override {
    return ebur128_add_frames_float(st_, stereo, frames) == EBUR128_SUCCESS;
  }
  std::optional<double> integrated() noexcept override {
    double v = 0.0;
    if (ebur128_loudness_global(st_, &v) != EBUR128_SUCCESS) return std::nullopt;
    return v;
  }
  std::optional<double> short_term() noexcept override {
    double v = 0.0;
    if (ebur128_loudness_shortterm(st_, &v) != EBUR128_SUCCESS) return std::nullopt;
    return v;
  }

 private:
  ebur128_state* st_;
};

}  // namespace

std::unique_ptr<engine::LoudnessMeter> make_loudness_meter(uint32_t rate) {
  ebur128_state* st =
      ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  if (!st) return nullptr;
  return std::make_unique<Ebur128Meter>(st);
}

}  // namespace morvane::playback
