// The bookmark commands: short, on the main thread, sharing the one lock of the state.
#include "security_bookmarks/bookmarks.hpp"

namespace morvane::security_bookmarks {

void register_commands(CommandTable& t) {
  t.add({"create_security_bookmark", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(auto state, c.state<SecurityScopeState>());
           MV_TRY(ResolvedBookmark r, create_security_bookmark(*state, path));
           return resolved_json(r);
         }});
  t.add({"activate_security_bookmarks", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(auto entries,
                  c.args.record<std::vector<BookmarkEntry>>("entries", decode_entries));
           MV_TRY(std::optional<bool> replace, c.args.opt_boolean("replace"));
           MV_TRY(auto state, c.state<SecurityScopeState>());
           MV_TRY(auto resolved,
                  activate_security_bookmarks(*state, entries, replace.value_or(false)));
           std::string out = "[";
           for (size_t i = 0; i < resolved.size(); ++i) {
             if (i) out += ',';
             out += resolved_json(resolved[i]);
           }
           out += ']';
           return out;
         }});
  t.add({"clear_security_bookmarks", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(auto state, c.state<SecurityScopeState>());
           MV_TRY_STATUS(clear_security_bookmarks(*state));
           return std::string("null");
         }});
}

}  // namespace morvane::security_bookmarks
