// The plug-in commands: `list_audio_units` and `audio_unit_parameters` (main thread).
#pragma once

#include "app/command.hpp"

namespace morvane::plugins {

void register_commands(CommandTable& table);

}  // namespace morvane::plugins
