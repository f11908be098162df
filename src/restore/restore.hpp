// Restoration of short defects in recorded audio: clicks (replaced by a spline through their
// neighbours), mouth noise (small clicks in quiet passages) and spikes (short bursts turned down).
//
// The routines work in place on one channel, are driven by one sensitivity s in [0, 1] and answer
// how many events they treated. Each keeps no state between calls and allocates its work buffers
// (envelopes, differences, gains) once per call. Auto-fix runs `repair_pass`; the `repair_audio`
// command runs any of the three over every channel of a source into a new "repair-" source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace morvane::media {
class Source;
}

namespace morvane::restore {

// What the sensitivity s sets: the levels in dB relative to each routine's reference (the 90th
// percentile of the envelope for the mouth pass) and the ratios to the local mean.
struct Thresholds {
  float mouth_floor_db;      // detection floor, 12 s - 42
  float mouth_ceiling_db;    // quiet-surroundings ceiling, 6 s - 22
  float mouth_ratio;         // 10 - 4 s
  float click_floor_sigmas;  // detection floor in robust scales of the second difference, 34 - 20 s
  float click_ratio;         // 50 - 30 s
  float spike_ratio_db;      // fast over slow envelope, 30 - 14 s
};
Thresholds thresholds(float s);

// The value at the fraction q (clamped to [0, 1]) of the sorted magnitudes of `values`, taken
// from every floor(n / 20000)-th value (at least every one) so that long signals stay cheap.
// Empty input: 0.
float quantile(std::span<const float> values, float q);

// Forward-backward one-pole smoothing with a = 1 / length (no delay): forward from in[0], then
// backward from the last forward value. `in` and `out` may be the same buffer.
void smooth_both_ways(const float* in, float* out, size_t n, size_t length);

// Replaces x[first ..= last] by the Catmull-Rom spline from x[first - 1] to x[last + 1], with the
// samples one further out as outer control points (the inner ones at the buffer's edges).
// Requires 1 <= first <= last and last + 1 < x.size().
void restore_span(std::span<float> x, size_t first, size_t last);

// The mouth-noise and click pass: second-difference events in passages that are quiet 12 ms
// before and 22 ms after them, at most 4 ms long, are replaced. Answers the spans repaired.
uint32_t repair_pass(std::span<float> x, uint32_t sample_rate, float s);

// Clicks: second-difference events far above the signal's robust scale and its local mean, at
// most 1.2 ms long, are replaced. Answers the clicks repaired.
uint32_t declick_channel(std::span<float> x, uint32_t sample_rate, float s);

// Spikes: runs of 2 to 250 ms where a fast envelope stands far above a slow one are turned down
// towards twice the slow envelope (by at most 18 dB, never up). Answers the runs treated.
uint32_t despike_channel(std::span<float> x, uint32_t sample_rate, float s);

struct RepairSettings {
  float sensitivity = 0.5f;  // clamped to [0, 1] by the job
  bool declick = true;
  bool despike = true;
  bool mouth = false;
};

struct RepairedAudio {
  std::vector<float> samples;  // interleaved, the source's channels and rate
  uint32_t clicks = 0;         // declick and mouth-noise repairs over all channels
  uint32_t spikes = 0;         // despiked runs over all channels
};

// The body of `repair_audio` on the blocking pool: a copy of the source, then per channel
// declick, despike and the mouth pass as switched on, with progress "repair" (0, then after each
// channel) and a cancellation test before and after the declick stage of every channel
// ("cancelled"). A source of fewer than 4 frames, or at rate 0, comes back as a copy at once.
// Refused with `media::check_memory`'s error before the copy when the memory available is short.
Result<RepairedAudio> repair_audio_job(const media::Source& source, const RepairSettings& settings,
                                       const std::optional<std::string>& job_id,
                                       const Channel& channel,
                                       const std::shared_ptr<CancelledJobs>& cancelled);

// Registers `repair_audio`.
void register_commands(CommandTable& table);

}  // namespace morvane::restore
