// The native menu bar as plain data: every submenu, item id, label in both languages, the
// shortcut shown beside an item and the one real accelerator. The window layer turns a `MenuBar`
// into toolkit menus; nothing here knows GTK, so the whole tree is testable.
//
// Command items send their id to the core's menu handler. Most shortcuts are shown only: the
// key press goes to the page, which runs the command itself. Standard items are the desktop's
// own actions (About, clipboard, full screen, window); they send no id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace morvane::lifecycle {

// A key combination with the key named as the toolkit names keys ("s", "0", "comma",
// "BackSpace"). Ctrl stands where macOS has Command.
struct KeyCombo {
  std::string key;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool operator==(const KeyCombo&) const = default;
};

enum class StandardAction {
  About,
  Hide,
  Copy,
  Cut,
  Paste,
  FullScreen,
  Minimize,
  Zoom,
  BringAllToFront,
};

struct MenuNode {
  enum class Kind { Command, Standard, Separator, Submenu };
  Kind kind = Kind::Separator;
  std::string id;     // command items only
  std::string label;  // empty for separators
  bool enabled = true;
  // Shown beside the label; the page handles the key.
  std::optional<KeyCombo> shortcut;
  // Bound in the window: choosing the key chooses the item.
  std::optional<KeyCombo> accelerator;
  StandardAction action = StandardAction::About;  // standard items only
  std::vector<MenuNode> children;                 // submenus only
  bool operator==(const MenuNode&) const = default;
};

struct MenuBar {
  bool swedish = false;
  std::vector<MenuNode> menus;  // application, File, Edit, View, Tools, Window, Help
  bool operator==(const MenuBar&) const = default;
};

inline constexpr std::string_view kRecentPrefix = "recent::";
inline constexpr const char* kRecentNoneId = "recent-none";

// The whole menu bar. Swedish exactly when `lang` is "sv"; English for every other code.
// `product_name` titles the application menu and its About and Hide items.
MenuBar build_app_menu(std::string_view lang, const std::vector<RecentItem>& recents,
                       std::string_view product_name);

// The item with this id anywhere in the tree, or null.
const MenuNode* find_menu_item(const MenuBar& bar, std::string_view id);

// The shortcut as the desktop writes it: "Ctrl+Shift+S", "Alt+0", "Backspace", "Q".
std::string key_combo_text(const KeyCombo& k);

}  // namespace morvane::lifecycle
