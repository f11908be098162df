#include "app/command.hpp"
#include "app_update/app_update.hpp"

namespace morvane::app_update {

void register_commands(CommandTable& t) {
  // Answers null at once; the outcome reaches the page as "app-update" events.
  t.add({"check_for_updates", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(auto status, c.state<UpdateStatus>());
           (void)status;
           spawn_update_check(c.ctx, true);
           return std::string("null");
         }});
}

}  // namespace morvane::app_update
