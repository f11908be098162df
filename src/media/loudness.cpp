#include "media/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "media/windows.hpp"

namespace morvane::media {

std::optional<float> buffer_loudness(std::span<const float> interleaved, uint64_t channels,
                                     uint32_t sample_rate) {
  const uint64_t c = std::max<uint64_t>(channels, 1);
  const uint64_t frames = interleaved.size() / c;
  if (frames == 0 || sample_rate == 0) return -70.0f;
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
      ebur128_init(static_cast<unsigned>(c), sample_rate, EBUR128_MODE_I),
      [](ebur128_state* p) { ebur128_destroy(&p); });
  if (!st) return -70.0f;
  // The mixer plays a single channel on both sides at full level; measured as one front
  // speaker it would read 3 dB below what is heard.
  if (c == 1 && ebur128_set_channel(st.get(), 0, EBUR128_DUAL_MONO) != EBUR128_SUCCESS)
    return -70.0f;
  if (ebur128_add_frames_float(st.get(), interleaved.data(), frames) != EBUR128_SUCCESS)
    return -70.0f;
  double lufs = 0.0;
  if (ebur128_loudness_global(st.get(), &lufs) != EBUR128_SUCCESS) return -70.0f;
  if (std::isinf(lufs) && lufs < 0) return std::nullopt;
  return static_cast<float>(lufs);
}

std::optional<float> clip_loudness(const Source& s, double off, double dur) {
  const uint64_t c = std::max<uint64_t>(s.channels(), 1);
  const uint32_t r = s.sample_rate();
  auto samples = s.samples();
  const uint64_t frames = samples.size() / c;
  uint64_t start = frames_floor(off, r);
  uint64_t end = std::min(frames_floor(off + dur, r), frames);
  if (start >= end || r == 0) return -70.0f;
  return buffer_loudness(samples.subspan(start * c, (end - start) * c), c, r);
}

}  // namespace morvane::media
