// The native menu bar of the window, built with GTK from the menu model. Installing keeps the
// model; the bar is (re)built in the window whenever one is attached, so a menu installed before
// the window exists (under WebDriver) appears when it opens. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lifecycle/lifecycle.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace morvane::shell {

struct AboutInfo {
  std::string product_name;
  std::string version;
  std::string copyright;
  std::string description;
};

class GtkMenuBarHost : public lifecycle::MenuHost {
 public:
  // `on_command` receives the id of a chosen command item.
  GtkMenuBarHost(AboutInfo about, std::function<void(const std::string&)> on_command)
      : about_(std::move(about)), on_command_(std::move(on_command)) {}
  ~GtkMenuBarHost() override;

  Status install(const lifecycle::MenuBar& bar) override;

  // The window and the box whose first child the bar becomes; the view takes the editing
  // commands. Null detaches.
  void attach(GtkWidget* window, GtkWidget* box, WebKitWebView* view);

 private:
  void rebuild();
  void run_standard(lifecycle::StandardAction action);

  AboutInfo about_;
  std::function<void(const std::string&)> on_command_;
  std::optional<lifecycle::MenuBar> model_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* bar_ = nullptr;
  void* accel_group_ = nullptr;  // GtkAccelGroup of the current bar
};

}  // namespace morvane::shell
