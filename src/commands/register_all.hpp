// The full command table of the application: every module's commands.
#pragma once

#include "app/command.hpp"

namespace morvane {

void register_all_commands(CommandTable& table);

}  // namespace morvane
