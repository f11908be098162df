// Registers the project, session, text-file and recovery commands.
#pragma once

#include "app/command.hpp"

namespace morvane::project {

void register_commands(CommandTable& table);

}  // namespace morvane::project
