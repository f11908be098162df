// Registers the source-query and media-file commands: peak and sample windows, clip peak, zero
// crossings, clip loudness, locating missing media and collecting a project's files.
#pragma once

#include "app/command.hpp"

namespace morvane::media {

void register_query_commands(CommandTable& table);

}  // namespace morvane::media
