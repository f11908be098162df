#include <gtest/gtest.h>

#include <set>

#include "lifecycle/app_menu.hpp"

namespace morvane::lifecycle {
namespace {

using Kind = MenuNode::Kind;

const MenuNode& submenu(const MenuBar& bar, size_t i) { return bar.menus.at(i); }

const MenuNode& open_recent(const MenuBar& bar) {
  for (const MenuNode& n : submenu(bar, 1).children)
    if (n.kind == Kind::Submenu) return n;
  throw std::runtime_error("no Open Recent");
}

void collect_ids(const std::vector<MenuNode>& nodes, std::vector<std::string>& ids) {
  for (const MenuNode& n : nodes) {
    if (n.kind == Kind::Command) ids.push_back(n.id);
    if (n.kind == Kind::Submenu) collect_ids(n.children, ids);
  }
}

TEST(AppMenu, OnlyTheExactCodeSvGivesSwedish) {
  struct Case {
    const char* lang;
    bool swedish;
  };
  for (Case c : {Case{"sv", true}, Case{"en", false}, Case{"SV", false}, Case{" sv", false},
                 Case{"sv-SE", false}, Case{"", false}}) {
    MenuBar bar = build_app_menu(c.lang, {}, "Morvane");
    EXPECT_EQ(bar.swedish, c.swedish) << c.lang;
    std::vector<std::string> titles;
    for (const MenuNode& m : bar.menus) titles.push_back(m.label);
    if (c.swedish)
      EXPECT_EQ(titles, (std::vector<std::string>{"Morvane", "Arkiv", "Redigera", "Visa", "Verktyg",
                                                  "F\u00f6nster", "Hj\u00e4lp"}));
    else
      EXPECT_EQ(titles, (std::vector<std::string>{"Morvane", "File", "Edit", "View", "Tools", "Window", "Help"}))
          << c.lang;
  }
}

TEST(AppMenu, EmptyRecentListHoldsOneDisabledPlaceholder) {
  for (const char* lang : {"sv", "en"}) {
    const MenuNode recent = open_recent(build_app_menu(lang, {}, "Morvane"));
    ASSERT_EQ(recent.children.size(), 1u);
    const MenuNode& none = recent.children[0];
    EXPECT_EQ(none.kind, Kind::Command);
    EXPECT_EQ(none.id, "recent-none");
    EXPECT_FALSE(none.enabled);
    EXPECT_EQ(none.label, std::string(lang) == "sv" ? "Inga senaste projekt" : "No recent projects");
    EXPECT_EQ(recent.label, std::string(lang) == "sv" ? "\u00d6ppna senaste" : "Open Recent");
  }
}

TEST(AppMenu, RecentItemsKeepOrderPathsAndNames) {
  std::vector<RecentItem> recents = {
      {"/home/a/Podd 1.morvn", "Podd 1"},
      {"/x/y::z/Podd 1.morvn", "Podd 1"},  // same name, path holding "::"
      {"/b/my_take.morvn", "my_take"},
  };
  const MenuNode recent = open_recent(build_app_menu("en", recents, "Morvane"));
  ASSERT_EQ(recent.children.size(), 3u);
  const char* ids[] = {"recent::/home/a/Podd 1.morvn", "recent::/x/y::z/Podd 1.morvn", "recent::/b/my_take.morvn"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recent.children[i].id, ids[i]);
    EXPECT_EQ(recent.children[i].label, recents[i].name);
    EXPECT_TRUE(recent.children[i].enabled);
  }
}

// The window keeps the shown menu when the page tells it what it already shows; any change of
// language or of a recent project must still count as a new menu.
TEST(AppMenu, EqualOnlyWhenLanguageAndRecentsMatch) {
  const std::vector<RecentItem> one = {{"/p/a.morvn", "A"}};
  const MenuBar shown = build_app_menu("en", one, "Morvane");
  struct Case {
    const char* lang;
    std::vector<RecentItem> recents;
    bool equal;
  };
  for (const Case& c : {Case{"en", one, true}, Case{"sv", one, false}, Case{"en", {}, false},
                        Case{"en", {{"/p/a.morvn", "B"}}, false}, Case{"en", {{"/q/a.morvn", "A"}}, false}})
    EXPECT_EQ(build_app_menu(c.lang, c.recents, "Morvane") == shown, c.equal) << c.lang << c.recents.size();
}

TEST(AppMenu, TenRecentProjectsAllAppear) {
  std::vector<RecentItem> recents;
  for (int i = 0; i < 10; ++i) recents.push_back({"/p/" + std::to_string(i) + ".morvn", "P" + std::to_string(i)});
  const MenuNode recent = open_recent(build_app_menu("sv", recents, "Morvane"));
  ASSERT_EQ(recent.children.size(), 10u);
  EXPECT_EQ(recent.children[9].id, "recent::/p/9.morvn");
}

TEST(AppMenu, ItemIdsAreUniqueAndComplete) {
  std::vector<std::string> ids;
  collect_ids(build_app_menu("en", {}, "Morvane").menus, ids);
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  const std::set<std::string> expected = {"settings", "check-updates", "quit", "new", "open", "restore-autosave", "save", "save-as",
                         "import", "collect-project", "export", "export-selection", "export-stems", "undo", "redo",
                         "select-all", "deselect", "duplicate", "copy-clips", "cut-clips", "paste-clips",
                         "paste-original", "group", "ungroup", "split", "split-all", "trim-start", "trim-end",
                         "trim-to-selection", "delete", "ripple-delete", "ripple-all-tracks", "rack", "mixer",
                         "spectral", "snap", "volmode", "media", "jobs", "markers", "selection-view", "history",
                         "fit-timeline", "fit-tracks", "fit-selection", "fit-clip", "zoom-60s", "loop-selection",
                         "skip-selection", "tool-cursor", "tool-range", "tool-blade", "tool-hand", "tool-zoom",
                         "one-click-podcast", "auto-master", "strip-silence", "duck", "match-levels",
                         "match-clip-levels", "match-clip-levels-14", "match-clip-levels-16", "match-clip-levels-9",
                         "detect-bpm", "crossfade", "dj-fx", "transition-lens", "auto-align", "match-stretch",
                         "record", "record-mode", "marker", "transcribe", "add-track", "remove-track",
                         "help-support", "help-privacy", "help", "help-email", "recent-none"};
  EXPECT_EQ(unique, expected);
}

TEST(AppMenu, LabelsAndShortcutsInBothLanguages) {
  struct Case {
    const char* id;
    const char* sv;
    const char* en;
    const char* keys;  // as the desktop writes them; "" for none
  };
  const Case cases[] = {
      {"save", "Spara projekt", "Save project", "Ctrl+S"},
      {"save-as", "Spara projekt som\u2026", "Save project as\u2026", "Ctrl+Shift+S"},
      {"quit", "Avsluta Morvane", "Quit Morvane", "Ctrl+Q"},
      {"fit-tracks", "Anpassa alla sp\u00e5r till vyn", "Fit all tracks to view", "Alt+0"},
      {"ripple-delete", "Ripple-radera (st\u00e4ng luckan)", "Ripple delete (close the gap)", "Shift+Backspace"},
      {"trim-start", "Trimma b\u00f6rjan till spelhuvud", "Trim start to playhead", "Q"},
      {"tool-blade", "Rakblad (\u21e7 delar alla sp\u00e5r)", "Razor (\u21e7 splits all tracks)", "R"},
      {"match-clip-levels-14", "Matcha mot \u221214 LUFS (streaming)", "Match to \u221214 LUFS (streaming)", ""},
      {"help-support", "Morvane support", "Morvane Support", ""},
      {"help-email", "Mejla support", "Email Support", ""},
  };
  const MenuBar sv = build_app_menu("sv", {}, "Morvane");
  const MenuBar en = build_app_menu("en", {}, "Morvane");
  for (const Case& c : cases) {
    const MenuNode* s = find_menu_item(sv, c.id);
    const MenuNode* e = find_menu_item(en, c.id);
    ASSERT_TRUE(s && e) << c.id;
    EXPECT_EQ(s->label, c.sv);
    EXPECT_EQ(e->label, c.en);
    std::string keys = e->shortcut ? key_combo_text(*e->shortcut) : "";
    EXPECT_EQ(keys, c.keys) << c.id;
    EXPECT_FALSE(e->accelerator) << c.id << " is shown only; the page handles its key";
  }
}

TEST(AppMenu, SettingsIsTheOnlyBoundAccelerator) {
  const MenuBar bar = build_app_menu("en", {}, "Morvane");
  const MenuNode* settings = find_menu_item(bar, "settings");
  ASSERT_TRUE(settings && settings->accelerator);
  EXPECT_EQ(key_combo_text(*settings->accelerator), "Ctrl+,");
  EXPECT_EQ(settings->accelerator->key, "comma");
  std::vector<std::string> ids;
  collect_ids(bar.menus, ids);
  for (const std::string& id : ids) {
    if (id != "settings") {
      EXPECT_FALSE(find_menu_item(bar, id)->accelerator) << id;
    }
  }
}

TEST(AppMenu, StandardItemsKeepTheirCaptions) {
  for (const char* lang : {"sv", "en"}) {
    const MenuBar bar = build_app_menu(lang, {}, "Morvane");
    const MenuNode& app = submenu(bar, 0);
    EXPECT_EQ(app.children[0].kind, Kind::Standard);
    EXPECT_EQ(app.children[0].action, StandardAction::About);
    EXPECT_EQ(app.children[0].label, "About Morvane");
    std::vector<std::string> edit;
    for (const MenuNode& n : submenu(bar, 2).children)
      if (n.kind == Kind::Standard) edit.push_back(n.label);
    EXPECT_EQ(edit, (std::vector<std::string>{"Copy", "Cut", "Paste"}));
    std::vector<std::string> window;
    for (const MenuNode& n : submenu(bar, 5).children)
      if (n.kind == Kind::Standard) window.push_back(n.label);
    if (std::string(lang) == "sv")
      EXPECT_EQ(window, (std::vector<std::string>{"Minimera", "Zooma", "L\u00e4gg alla \u00f6verst"}));
    else
      EXPECT_EQ(window, (std::vector<std::string>{"Minimize", "Zoom", "Bring All to Front"}));
  }
}

}  // namespace
}  // namespace morvane::lifecycle
