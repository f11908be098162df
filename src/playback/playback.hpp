// Live playback: the transport, preview and meter commands.
#pragma once

#include "app/command.hpp"

namespace morvane::playback {

void register_commands(CommandTable& table);

}  // namespace morvane::playback
