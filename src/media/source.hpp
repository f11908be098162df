// Sources: immutable interleaved f32 audio shared by reference count between the registry, the
// engine graph and running jobs. Samples live in memory or in a memory-mapped PCM file that is
// deleted when the last reference goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/guarded.hpp"

namespace morvane::media {

class Source {
 public:
  // In-memory samples.
  static std::shared_ptr<const Source> owned(std::vector<float> samples, uint64_t channels,
                                             uint64_t frames, uint32_t sample_rate);
  // Takes ownership of a read-only mapping of `pcm_path` (base, length in bytes); the mapping is
  // unmapped and the file deleted when the source is released.
  static std::shared_ptr<const Source> mapped(void* base, size_t length, std::string pcm_path,
                                              uint64_t channels, uint64_t frames,
                                              uint32_t sample_rate);

  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Interleaved samples; frame f, channel c at f * channels + c. Empty when a mapping is not
  // 4-byte aligned in base or length.
  std::span<const float> samples() const { return view_; }
  const std::optional<std::string>& pcm_path() const { return pcm_path_; }
  uint64_t channels() const { return channels_; }
  uint64_t frames() const { return frames_; }
  uint32_t sample_rate() const { return sample_rate_; }
  bool is_mapped() const { return map_base_ != nullptr; }

 private:
  Source() = default;
  std::vector<float> owned_;
  void* map_base_ = nullptr;
  size_t map_len_ = 0;
  std::span<const float> view_;
  std::optional<std::string> pcm_path_;
  uint64_t channels_ = 1;
  uint64_t frames_ = 0;
  uint32_t sample_rate_ = 48000;
};

using SourcePtr = std::shared_ptr<const Source>;

// Lets go of one reference; the last one deletes the PCM file and frees or unmaps the samples.
// Jobs call it for every source they looked up, in every outcome. Never on the audio thread.
inline void drop_source(SourcePtr& source) { source.reset(); }

// The answer of a command whose new source the registry could not take.
inline constexpr const char* kRegistryUnavailable =
    "source registry unavailable: poisoned lock: another task failed inside";

// The description every command that creates a source answers.
struct SourceInfo {
  std::string id;
  std::string path;
  double duration_sec = 0.0;
  uint32_t channels = 1;
  uint32_t sample_rate = 48000;
  std::vector<float> peaks;
  std::vector<float> peaks_l;
  std::vector<float> peaks_r;
};

// {"id","path","durationSec","channels","sampleRate","peaks","peaksL","peaksR"}
void write_source_info(std::string& out, const SourceInfo& info);
std::string source_info_json(SourceInfo info);

// "src-<first-id unix seconds>-<counter from 1>"; never repeats within a process.
std::string new_source_id();

// The registry of sources by id (a managed state), and the take the page has not placed yet,
// which `retain_sources` keeps.
class SourceRegistry {
 public:
  // Inserts or replaces. A poisoned lock logs, drops the source and answers false; commands
  // that make a source then answer kRegistryUnavailable instead of its SourceInfo.
  bool register_source(const std::string& id, SourcePtr source);
  // Null for an unknown id (or a poisoned lock, which is logged).
  SourcePtr get_source(const std::string& id);
  // Removes one id; false when it was not there.
  bool remove_source(const std::string& id);
  // Removes every id not in `keep` (plus the pending take's); answers how many were removed.
  uint64_t retain_sources(const std::vector<std::string>& keep);
  size_t size();

  Guarded<std::unordered_map<std::string, SourcePtr>>& map() { return map_; }
  Guarded<std::optional<SourceInfo>>& pending_take() { return pending_take_; }

 private:
  Guarded<std::unordered_map<std::string, SourcePtr>> map_;
  Guarded<std::optional<SourceInfo>> pending_take_;
};

}  // namespace morvane::media
