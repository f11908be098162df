// Recording: input devices, microphone access, the capture thread and takes.
#pragma once

#include "app/command.hpp"

namespace morvane::recording {

// list_input_devices, open_mic_settings and the eight recording commands. They need the managed
// states Recorder, engine::EngineShared and media::SourceRegistry.
void register_commands(CommandTable& table);

}  // namespace morvane::recording
