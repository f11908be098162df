#include "commands/register_all.hpp"

#include "app/jobs.hpp"

namespace morvane {

// Each module adds its own registration call here, one line per module.
void register_all_commands(CommandTable& table) {
  register_app_commands(table);
}

}  // namespace morvane
