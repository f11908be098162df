// AppState: the application-wide fields owned by the shell and command surface. Each field has
// its own lock or atomic; jobs clone the shared handles they need. The states of other
// subsystems (sources, engine, recorder, bookmarks, updater, assistant bridge) are managed
// states of their own, registered beside this one.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/guarded.hpp"

namespace morvane {

struct RecentItem {
  std::string path;
  std::string name;
};

using CancelledJobs = Guarded<std::set<std::string>>;

struct AppState {
  std::shared_ptr<CancelledJobs> cancelled_jobs = std::make_shared<CancelledJobs>();
  std::shared_ptr<Guarded<std::optional<std::string>>> pending_open =
      std::make_shared<Guarded<std::optional<std::string>>>();
  Guarded<std::string> menu_language{std::string("en")};
  Guarded<std::vector<RecentItem>> recent_projects;
};

}  // namespace morvane
