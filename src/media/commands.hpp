// The media module's commands: the source registry (remove_source, retain_sources), file_status
// and import_audio.
#pragma once

#include "app/command.hpp"

namespace morvane::media {

void register_commands(CommandTable& table);

}  // namespace morvane::media
