#include "shell/menu_bar.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace morvane::shell {
namespace {

using lifecycle::KeyCombo;
using lifecycle::MenuNode;
using lifecycle::StandardAction;

GdkModifierType modifiers(const KeyCombo& k) {
  int m = 0;
  if (k.ctrl) m |= GDK_CONTROL_MASK;
  if (k.shift) m |= GDK_SHIFT_MASK;
  if (k.alt) m |= GDK_MOD1_MASK;
  return static_cast<GdkModifierType>(m);
}

guint keyval(const KeyCombo& k) { return gdk_keyval_to_lower(gdk_keyval_from_name(k.key.c_str())); }

// What a menu item runs when chosen, kept on the item.
struct ItemAction {
  GtkMenuBarHost* host;
  bool standard;
  StandardAction action;
  std::string id;
};

}  // namespace

GtkMenuBarHost::~GtkMenuBarHost() {
  if (accel_group_) g_object_unref(accel_group_);
}

Status GtkMenuBarHost::install(const lifecycle::MenuBar& bar) {
  // The page tells its language and recent projects as it starts; a menu equal to the one
  // shown keeps its widgets rather than making the window lay out again.
  if (bar_ && model_ && *model_ == bar) return {};
  model_ = bar;
  rebuild();
  return {};
}

void GtkMenuBarHost::attach(GtkWidget* window, GtkWidget* box, WebKitWebView* view) {
  window_ = window;
  box_ = box;
  view_ = view;
  if (!window) {
    bar_ = nullptr;
    if (accel_group_) g_object_unref(accel_group_);
    accel_group_ = nullptr;
    return;
  }
  rebuild();
}

void GtkMenuBarHost::run_standard(StandardAction action) {
  GtkWindow* w = window_ ? GTK_WINDOW(window_) : nullptr;
  switch (action) {
    case StandardAction::About: {
      GtkWidget* dialog = gtk_about_dialog_new();
      GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
      gtk_about_dialog_set_program_name(about, about_.product_name.c_str());
      gtk_about_dialog_set_version(about, about_.version.c_str());
      gtk_about_dialog_set_copyright(about, about_.copyright.c_str());
      gtk_about_dialog_set_comments(about, about_.description.c_str());
      gtk_about_dialog_set_logo_icon_name(about, nullptr);
      if (w) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), w);
        if (GdkPixbuf* icon = gtk_window_get_icon(w)) gtk_about_dialog_set_logo(about, icon);
      }
      gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      return;
    }
    case StandardAction::Hide:
    case StandardAction::Minimize:
      if (w) gtk_window_iconify(w);
      return;
    case StandardAction::Copy:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case StandardAction::Cut:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case StandardAction::Paste:
      if (view_) webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case StandardAction::FullScreen:
      if (!w) return;
      if (GdkWindow* gw = gtk_widget_get_window(window_);
          gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
      else
        gtk_window_fullscreen(w);
      return;
    case StandardAction::Zoom:
      if (!w) return;
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return;
    case StandardAction::BringAllToFront:
      if (w) gtk_window_present(w);
      return;
  }
}

void GtkMenuBarHost::rebuild() {
  if (!model_ || !window_ || !box_) return;
  GtkAccelGroup* accels = gtk_accel_group_new();

  // Builds one level of the tree into `shell`.
  std::function<void(GtkWidget*, const std::vector<MenuNode>&)> fill = [&](GtkWidget* shell,
                                                                           const std::vector<MenuNode>& nodes) {
    for (const MenuNode& n : nodes) {
      GtkWidget* item = nullptr;
      switch (n.kind) {
        case MenuNode::Kind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuNode::Kind::Submenu: {
          // Labels are plain text: a project named "my_take" shows its underscore.
          item = gtk_menu_item_new_with_label(n.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          gtk_menu_set_accel_group(GTK_MENU(sub), accels);
          fill(sub, n.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
          break;
        }
        case MenuNode::Kind::Command:
        case MenuNode::Kind::Standard: {
          item = gtk_menu_item_new_with_label(n.label.c_str());
          gtk_widget_set_sensitive(item, n.enabled);
          if (n.kind == MenuNode::Kind::Command) gtk_widget_set_name(item, n.id.c_str());
          auto* action = new ItemAction{this, n.kind == MenuNode::Kind::Standard, n.action, n.id};
          g_signal_connect_data(
              item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                auto* a = static_cast<ItemAction*>(p);
                if (a->standard)
                  a->host->run_standard(a->action);
                else if (a->host->on_command_)
                  a->host->on_command_(a->id);
              }),
              action, [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, GConnectFlags(0));
          if (n.accelerator) {
            gtk_widget_add_accelerator(item, "activate", accels, keyval(*n.accelerator),
                                       modifiers(*n.accelerator), GTK_ACCEL_VISIBLE);
          } else if (n.shortcut) {
            // Shown only: the page receives the key and runs the command itself.
            GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
            if (GTK_IS_ACCEL_LABEL(label))
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), keyval(*n.shortcut), modifiers(*n.shortcut));
          }
          break;
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
  };

  GtkWidget* bar = gtk_menu_bar_new();
  fill(bar, model_->menus);
  gtk_widget_set_name(bar, "morvane-menu-bar");

  if (bar_) gtk_widget_destroy(bar_);
  if (accel_group_) {
    gtk_window_remove_accel_group(GTK_WINDOW(window_), GTK_ACCEL_GROUP(accel_group_));
    g_object_unref(accel_group_);
  }
  gtk_window_add_accel_group(GTK_WINDOW(window_), accels);
  accel_group_ = accels;
  bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  gtk_widget_show_all(bar);
}

}  // namespace morvane::shell
