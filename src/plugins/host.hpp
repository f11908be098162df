// The plug-in host interface: components found by type, subtype and manufacturer codes, and
// instances configured, fed and rendered the way the engine's inserts drive them.
//
// The interface follows the shape of the calls an insert makes (find, describe, name, version,
// instantiate, block size, stream format, input callback, initialise, latency, parameter list
// and info, get and set, render, reset, uninitialise, dispose) and answers integer statuses, so
// the insert code reads the same whatever serves the component. Two back ends fill it: LV2
// plug-ins found through lilv (lv2_host.cpp) and the built-in test components
// (test_components.hpp). Components live for the whole process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::plugins {

using OSStatus = int32_t;

inline constexpr OSStatus kNoErr = 0;
inline constexpr OSStatus kParamErr = -50;
inline constexpr OSStatus kErrInvalidProperty = -10879;
inline constexpr OSStatus kErrInvalidParameter = -10878;
inline constexpr OSStatus kErrFailedInitialization = -10875;
inline constexpr OSStatus kErrTooManyFramesToProcess = -10874;
inline constexpr OSStatus kErrFormatNotSupported = -10868;
inline constexpr OSStatus kErrUninitialized = -10867;
inline constexpr OSStatus kErrInvalidScope = -10866;
inline constexpr OSStatus kErrCannotDoInCurrentContext = -10863;

// Component flags.
inline constexpr uint32_t kFlagUnsearchable = 1;
inline constexpr uint32_t kFlagSandboxSafe = 2;
inline constexpr uint32_t kFlagIsV3 = 4;
inline constexpr uint32_t kFlagRequiresAsyncInstantiation = 8;
inline constexpr uint32_t kFlagCanLoadInProcess = 0x10;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
inline constexpr uint32_t kTypeEffect = fourcc("aufx");
inline constexpr uint32_t kTypeMusicEffect = fourcc("aumf");
inline constexpr uint32_t kFormatLinearPCM = fourcc("lpcm");

inline constexpr uint32_t kFormatFlagIsFloat = 1;
inline constexpr uint32_t kFormatFlagIsPacked = 8;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 32;

inline constexpr uint32_t kTimeStampSampleTimeValid = 1;

// Parameter flags.
inline constexpr uint32_t kParamFlagCFNameRelease = 0x10;
inline constexpr uint32_t kParamFlagMeterReadOnly = 0x8000;
inline constexpr uint32_t kParamFlagDisplayLogarithmic = 0x400000;
inline constexpr uint32_t kParamFlagHasCFNameString = 0x08000000;
inline constexpr uint32_t kParamFlagIsReadable = 0x40000000;
inline constexpr uint32_t kParamFlagIsWritable = 0x80000000;

enum class Scope : uint32_t { Global = 0, Input = 1, Output = 2 };

struct ComponentDescription {
  uint32_t type = 0;
  uint32_t subtype = 0;
  uint32_t manufacturer = 0;
  uint32_t flags = 0;
  uint32_t flags_mask = 0;
};

struct StreamFormat {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};

struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t bytes = 0;
  float* data = nullptr;
};

// Non-interleaved stereo at most: one buffer per channel.
struct BufferList {
  uint32_t count = 0;
  AudioBuffer buffers[2];
};

struct TimeStamp {
  double sample_time = 0;
  uint32_t flags = 0;
};

// The render-input callback an instance calls to pull its input for one render.
using InputCallback = OSStatus (*)(void* ref, uint32_t* action_flags, const TimeStamp* time,
                                   uint32_t bus, uint32_t frames, BufferList* io);

enum class ParamUnit : uint32_t {
  Generic = 0, Indexed, Boolean, Percent, Seconds, SampleFrames, Phase, Rate, Hertz, Cents,
  RelativeSemiTones, MIDINoteNumber, MIDIController, Decibels, LinearGain, Degrees,
  EqualPowerCrossfade, MixerFaderCurve1, Pan, Meters, AbsoluteCents, Octaves, BPM, Beats,
  Milliseconds, Ratio, CustomUnit
};

struct ParameterInfo {
  char name[52] = {};              // fixed name, zero-terminated unless full
  std::optional<std::string> cf_name;  // present with kParamFlagHasCFNameString
  ParamUnit unit = ParamUnit::Generic;
  float min = 0;
  float max = 1;
  float default_value = 0;
  uint32_t flags = 0;
};

// One instance of a component. Every call happens on the thread that owns the instance; only
// render, reset, get_parameter and set_parameter may be called on a real-time thread.
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  virtual OSStatus set_maximum_frames_per_slice(uint32_t frames) = 0;
  virtual OSStatus set_stream_format(Scope scope, uint32_t element, const StreamFormat& f) = 0;
  virtual OSStatus set_input_callback(InputCallback cb, void* ref) = 0;
  virtual OSStatus initialize() = 0;
  virtual OSStatus uninitialize() = 0;
  virtual OSStatus latency(double* seconds) = 0;
  // Size in bytes of the parameter id list (4 bytes per id), then the list itself.
  virtual OSStatus parameter_list_size(uint32_t* bytes) = 0;
  virtual OSStatus parameter_list(uint32_t* ids, uint32_t count) = 0;
  virtual OSStatus parameter_info(uint32_t id, ParameterInfo* info) = 0;
  virtual OSStatus get_parameter(uint32_t id, Scope scope, uint32_t element, float* value) = 0;
  virtual OSStatus set_parameter(uint32_t id, Scope scope, uint32_t element, float value,
                                 uint32_t offset) = 0;
  virtual OSStatus render(uint32_t* action_flags, const TimeStamp& time, uint32_t bus,
                          uint32_t frames, BufferList* io) = 0;
  virtual OSStatus reset(Scope scope, uint32_t element) = 0;
  // Housekeeping off the audio thread, now and then, while the instance lives (such as
  // preparing what the next reset switches to). Never concurrent with uninitialize.
  virtual void idle() {}
};

class Component {
 public:
  virtual ~Component() = default;
  virtual OSStatus description(ComponentDescription* out) const = 0;
  // "Vendor: Name" when the vendor is known, else the name alone.
  virtual OSStatus copy_name(std::string* out) const = 0;
  virtual OSStatus version(uint32_t* out) const = 0;
  // Why this host cannot run the component (a missing host feature), or nothing.
  virtual std::optional<std::string> unsupported_reason() const { return std::nullopt; }
  virtual OSStatus instantiate(std::unique_ptr<AudioUnit>* out) const = 0;
  // A cheap test that rules a component out of a search before its description is read
  // (which may load its data); true means "read the description and compare".
  virtual bool may_match(const ComponentDescription& /*query*/) const { return true; }
  // The plug-in standard the component comes from, as the page records it: "lv2", or
  // "audio-unit" for the components presented under their own codes.
  virtual const char* format() const { return "audio-unit"; }
};

// The next component after `previous` (nullptr: the first) whose type, subtype and
// manufacturer match where the query's field is not 0, and whose flags match under the
// query's mask. Searches the LV2 plug-ins, then the test components when installed.
const Component* find_next_component(const Component* previous,
                                     const ComponentDescription& query);

// Makes the built-in test components findable (tests only); idempotent.
void install_test_components();
// Leaves the LV2 plug-ins out of searches (tests of the host rules that must not depend on
// what is installed); on by default.
void set_lv2_search(bool enabled);

}  // namespace morvane::plugins
