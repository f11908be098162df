// The process's start-up routine: everything before the window opens, then the event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/command.hpp"

namespace morvane {

struct RunOptions {
  // Adds commands beside the application's own (test builds of the program only).
  std::function<void(CommandTable&)> extra_commands;
  // Lets WebDriver drive the window through WEBKIT_INSPECTOR_SERVER (test builds only). Without
  // it the variable is cleared before WebKit starts, so a value in the user's environment never
  // opens a remote inspector on the page.
  bool allow_automation = false;
  // Another file of the embedded page to start with (test builds of the program only).
  std::string start_page;
};

// Whether `dri` (normally /dev/dri) holds a GPU render node this user can open. Without one, Mesa draws GL in
// software, and the web view paints on the CPU instead: WebKit's GPU painting threads have
// crashed the page's web process inside Mesa's software rasterizer, and gain nothing there.
bool has_gpu_render_node(const std::filesystem::path& dri);

// Never returns; the process ends with the event loop.
[[noreturn]] void run(int argc, char** argv, RunOptions options = {});

}  // namespace morvane
