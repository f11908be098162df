// Input devices and microphone access through the audio device layer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"
#include "audio_io/device.hpp"

namespace morvane::recording {

inline constexpr const char* kNoInputDevice = "err.noInputDevice";
inline constexpr const char* kMicMissing = "err.micMissing";

// Worker thread. Granted when the desktop reports access; restricted or denied is refused; an
// undecided status asks once and waits up to `wait` for the answer, then decides by the status
// read at that moment (also when the request was dropped without an answer).
bool ensure_mic_access(audio_io::Host& host, std::chrono::milliseconds wait);

// No name: the default input device (none: "err.noInputDevice"). A name: the first input device
// in the system's order whose name is byte for byte the same ("err.micMissing" otherwise, also
// when the device list cannot be read).
Result<audio_io::DevicePtr> find_input_device(audio_io::Host& host,
                                              const std::optional<std::string>& name);

// Names of the input devices in the system's order (duplicates kept, unreadable names left
// out); empty without microphone access or when the list cannot be read. Never asks for access.
std::vector<std::string> input_device_names(audio_io::Host& host);

// The desktop's sound settings as a fixed argv, from the first of the known settings programs
// found on `path_env` (a PATH value); none when none is installed.
std::optional<std::vector<std::string>> sound_settings_argv(const char* path_env);

// Starts `argv` without a shell (posix_spawn, path search) and reaps it off the calling thread.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace morvane::recording
