// Hosted effect plug-ins as track inserts ("Audio Units" on the page): the AudioUnitSpec record
// the edit graph carries, component codes and their texts, the listing and parameter commands' work,
// and `AudioUnitInsert`, one configured instance rendering a track's block in place.
//
// Life cycle of an insert: `create_audio_unit_insert` instantiates, configures (block size
// 8192, stereo non-interleaved float at the mix rate, the input callback), initialises, reads
// the latency and applies the record's parameters. That happens on a preparing thread, never the
// audio thread; the finished insert is handed to the thread that renders. There it renders in
// chunks of at most 8192 frames without allocating, takes new parameter values, is reset after
// a seek, and is bypassed for good when a render fails. It is destroyed (uninitialised, then
// disposed) off the audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/result.hpp"
#include "engine/graph.hpp"
#include "plugins/host.hpp"

namespace morvane::plugins {

inline constexpr uint32_t kInsertChunkFrames = 8192;
inline constexpr double kMaxLatencySeconds = 10.0;

// A hosted unit named by three four-character codes (text form) and parameter values keyed by
// decimal parameter id text, in byte order of the key ("10" before "9"): the graph's record.
using AudioUnitSpec = engine::AudioUnitSpec;

// Reads the object form {componentType, componentSubType, manufacturer, parameters?} or the
// array form [type, subtype, manufacturer, parameters?], with the JSON reader's texts.
Result<AudioUnitSpec> read_audio_unit_spec(const nlohmann::json& v);

// "aufx" → 0x61756678; "0x61756678" → the same. Errors: "component code must be four ASCII
// characters: {text}", "invalid component code {text}".
Result<uint32_t> parse_four_char_code(std::string_view text);
// The four characters when all are printable (0x20-0x7E), else "0x" and 8 lower-case digits.
std::string four_char_code_text(uint32_t code);
// "{phrase} failed: '{four chars}' ({status})" or "{phrase} failed: {status}".
std::string audio_unit_error(std::string_view phrase, OSStatus status);

struct AudioUnitInfo {
  std::string name, vendor, componentType, componentSubType, manufacturer, version;
  std::string format = "audio-unit";  // the plug-in standard: "lv2" or "audio-unit"
  bool isV3 = false;
  bool sandboxSafe = false;
  bool requiresAsyncInstantiation = false;
  bool canLoadInProcess = false;
  bool hostable = false;
};

struct AudioUnitParameterEntry {
  uint32_t id = 0;
  std::string name, unit;
  float min = 0, max = 0, defaultValue = 0, value = 0;
  bool writable = false;
  bool logarithmic = false;
};

// The installed effect components ("aufx", then "aumf"), sorted by vendor and name ignoring case.
std::vector<AudioUnitInfo> list_audio_units();
std::string audio_unit_infos_json(const std::vector<AudioUnitInfo>& infos);

// The parameters of one unit, from an instance of its own (disposed before returning).
Result<std::vector<AudioUnitParameterEntry>> audio_unit_parameters(const AudioUnitSpec& spec);
std::string audio_unit_parameters_json(const std::vector<AudioUnitParameterEntry>& entries);

// Finds and instantiates the unit a spec names; neither configured nor initialised.
Result<std::unique_ptr<AudioUnit>> instantiate_audio_unit(const AudioUnitSpec& spec);

// What the input callback hands the unit: the current chunk's two input channels.
struct InsertInputContext {
  const float* left = nullptr;
  const float* right = nullptr;
  uint32_t frames = 0;
  uint32_t channels = 2;
};

// The render-input callback of every insert (reference: an InsertInputContext).
OSStatus audio_unit_input_callback(void* ref, uint32_t* action_flags, const TimeStamp* time,
                                   uint32_t bus, uint32_t frames, BufferList* io);

struct AudioUnitInsert {
  AudioUnitInsert() = default;
  AudioUnitInsert(const AudioUnitInsert&) = delete;
  AudioUnitInsert& operator=(const AudioUnitInsert&) = delete;
  // Teardown: uninitialise, dispose, then free the context and buffers. Off the audio thread.
  ~AudioUnitInsert();

  std::vector<float> input_left, input_right;    // kInsertChunkFrames each
  std::vector<float> output_left, output_right;  // kInsertChunkFrames each
  std::unique_ptr<InsertInputContext> context;
  std::unique_ptr<AudioUnit> unit;
  uint32_t channels = 2;
  uint32_t latency = 0;  // frames
  double sample_time = 0;
  float sample_rate = 0;
  bool bypassed = false;
  std::string codes;  // "type:subtype:manufacturer" as the AudioUnitSpec gave them, for diagnostics
  // Set by a failing render; the status the unit answered (0 when it left no output).
  std::atomic<bool> failure_pending{false};
  OSStatus failure_status = 0;
  // Refused parameter keys: lines not yet written, and every key refused so far.
  std::mutex refused_m;
  std::vector<std::string> refused_lines;
  std::set<std::string> refused_keys;
};

// Creates a configured, initialised insert at the mix rate, or the error text.
Result<std::unique_ptr<AudioUnitInsert>> create_audio_unit_insert(const AudioUnitSpec& spec,
                                                                  float sample_rate);
// The slot for one spec of a track: the insert, or nothing after writing the line
// "[morvane] bypassing Audio Unit {type}:{subtype}:{manufacturer}: {error}" to standard error.
std::unique_ptr<AudioUnitInsert> create_audio_unit_slot(const AudioUnitSpec& spec,
                                                        float sample_rate);
std::string bypass_line(const AudioUnitSpec& spec, std::string_view error);

// Applies parameter values in key order (keys that are not decimal u32 ids are skipped), then
// reads the latency again. Does nothing on a bypassed insert. A rejected value writes
// "[morvane] Audio Unit parameter {id} rejected value {value}: {status}".
void apply_audio_unit_parameters(AudioUnitInsert& insert,
                                 const std::map<std::string, float>& parameters);

// Not the audio thread: the (id, value) pairs of `parameters` the insert takes: decimal keys of
// its writable parameters with finite values. Every other key or value is left out and its
// line kept for `log_audio_unit_failure`, once per key for the life of the insert.
std::vector<std::pair<uint32_t, float>> accept_audio_unit_parameters(
    AudioUnitInsert& insert, const std::map<std::string, float>& parameters);
// Audio thread; never allocates, waits or writes: sets accepted pairs (a value the unit still
// refuses is skipped) and reads the latency again.
void set_accepted_audio_unit_parameters(AudioUnitInsert& insert,
                                        std::span<const std::pair<uint32_t, float>> values) noexcept;

// Renders an interleaved stereo block in place. Audio thread; never allocates or waits.
void render_audio_unit_insert(AudioUnitInsert* insert, float* interleaved,
                              size_t frames) noexcept;
// After a seek: resets the unit (bypassed ones too) and the sample time. Audio thread.
void reset_audio_unit_insert(AudioUnitInsert& insert) noexcept;

// Housekeeping of the unit off the audio thread (the host's monitor calls it now and then).
void maintain_audio_unit_insert(AudioUnitInsert& insert);

// The one diagnostic line of a render failure that bypassed the insert, once; nothing when
// there is none. Any thread but the audio thread should write it.
std::optional<std::string> take_audio_unit_failure(AudioUnitInsert& insert);
void log_audio_unit_failure(AudioUnitInsert& insert);

// Latency in frames of a reported latency in seconds: 0 when not finite or negative, capped at
// 10 s, rounded half away from zero.
uint32_t latency_frames(double seconds, float sample_rate);

}  // namespace morvane::plugins
