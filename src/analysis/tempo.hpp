// Tempo and beat analysis of a whole source, for the tempo grid, beat snapping and transient
// marks.
//
// The onset envelope is the rise of the RMS level from one block of 512 frames to the next, less
// its mean. A source without sharp attacks (its level over 43 ms rising 3.5 dB over the 43 ms
// before) has no tempo: a held tone, a drone or a pad only ripples. The envelope's
// autocorrelation over lags of about 70 to 180 beats per minute and the spacing of the attacks
// propose beat periods; of those and their 2:3, 3:2, 1:2 and 2:1 relatives, the grid whose points
// carry the strongest onsets is the beat, and a relative nearly as strong is answered as the
// alternative. The beat length and phase are then fitted to the attacks, each placed on its
// frame, so the grid holds to a millisecond over the whole source; of that phase and the one half a
// beat away, the one that marks more places of the bar with a strong attack is the beat (a
// syncopated kick does not pull the grid between the beats). A bar histogram of the beats
// gives the first downbeat, and peaks of the envelope well above its spread, where the sound
// attacks, the transients.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvane {
class CommandTable;
}

namespace morvane::analysis {

inline constexpr uint32_t kOnsetBlock = 512;
inline constexpr size_t kMaxTransients = 2048;

struct BeatAnalysis {
  float bpm = 0.0f;
  float confidence = 0.0f;  // 0..1
  double beat_offset_sec = 0.0;
  double downbeat_offset_sec = 0.0;
  std::vector<double> transients_sec;  // ascending, at most 2048
  // Set when the analysis hesitates between `bpm` and this related tempo (2:3, 3:2, 1:2, 2:1).
  std::optional<float> alternate_bpm;
};

// Nothing when the source is shorter than 4096 frames, has rate 0, holds no onset energy or too
// few sharp attacks, is too short for the longest lag or has no lag with a positive
// autocorrelation. `numerator` is the beats per bar (limited to 1..12; 0 counts as 1). Job thread;
// reads the samples only.
std::optional<BeatAnalysis> analyze_tempo(std::span<const float> interleaved, uint64_t channels,
                                          uint32_t rate, uint64_t numerator);

// {"bpm":…,"confidence":…,"beatOffsetSec":…,"downbeatOffsetSec":…,"transientsSec":[…]}, then
// "alternateBpm":… when the analysis hesitates; values that are not finite are null.
std::string beat_analysis_json(const BeatAnalysis& a);

// `analyze_beats`, `detect_bpm`.
void register_tempo_commands(CommandTable& table);

}  // namespace morvane::analysis
