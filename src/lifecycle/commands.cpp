// Commands of the native menu and of open requests. All run at once on the main thread.
#include "app/app_state.hpp"
#include "app/json_write.hpp"
#include "app/language.hpp"
#include "lifecycle/lifecycle.hpp"

namespace morvane::lifecycle {
namespace {

Result<std::vector<RecentItem>> decode_recents(const json::Value& v) {
  if (!v.is_array()) return err(json::invalid_type(v, "a sequence"));
  std::vector<RecentItem> out;
  out.reserve(v.size());
  for (const json::Value& e : v) {
    MV_TRY(json::Fields f, json::Fields::of(e, "RecentItem"));
    RecentItem item;
    MV_TRY(item.path, f.text("path"));
    MV_TRY(item.name, f.text("name"));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::string> set_menu_language(Call& c) {
  MV_TRY(std::string lang, c.args.text("lang"));
  MV_TRY(std::shared_ptr<AppState> app, c.state<AppState>());
  set_app_language(code_is_swedish(lang) ? AppLanguage::Swedish : AppLanguage::English);
  *app->menu_language.lock() = lang;
  std::vector<RecentItem> recents = *app->recent_projects.lock();
  schedule_menu_rebuild(c.ctx, std::move(lang), std::move(recents));
  return std::string("null");
}

Result<std::string> set_recent_projects(Call& c) {
  MV_TRY(std::vector<RecentItem> recents, c.args.record<std::vector<RecentItem>>("recents", decode_recents));
  MV_TRY(std::shared_ptr<AppState> app, c.state<AppState>());
  *app->recent_projects.lock() = recents;
  std::string lang = *app->menu_language.lock();
  schedule_menu_rebuild(c.ctx, std::move(lang), std::move(recents));
  return std::string("null");
}

Result<std::string> take_pending_open(Call& c) {
  MV_TRY(std::shared_ptr<AppState> app, c.state<AppState>());
  std::optional<std::string> path;
  {
    auto lock = app->pending_open->lock();
    path.swap(*lock);
  }
  return path ? json::quote(*path) : std::string("null");
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"set_menu_language", Mode::Main, set_menu_language});
  table.add({"set_recent_projects", Mode::Main, set_recent_projects});
  table.add({"take_pending_open", Mode::Main, take_pending_open});
}

}  // namespace morvane::lifecycle
