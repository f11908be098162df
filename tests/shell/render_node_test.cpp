#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <unistd.h>

#include "shell/run.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A device folder as a machine shows it: what it holds decides how the web view paints.
TEST(RenderNode, OnlyARenderNodeCountsAsAGpu) {
  const fs::path root = fs::temp_directory_path() / ("morvane-dri-" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    std::vector<const char*> entries;  // nullptr: no folder at all
    bool gpu;
    mode_t mode = 0644;        // of every entry
    bool dangling = false;     // the entries are links that lead nowhere
  };
  const Case cases[] = {
      {"no folder (a container, Xvfb on a server)", {nullptr}, false},
      {"an empty folder", {}, false},
      {"a display card without a render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second GPU's render node only", {"renderD129"}, true},
      {"a render node this user may not open", {"card0", "renderD128"}, false, 0000},
      {"a render node that leads nowhere", {"renderD128"}, false, 0644, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    if (c.entries.empty() || c.entries[0] != nullptr) {
      fs::create_directories(root);
      for (const char* e : c.entries) {
        if (c.dangling) {
          fs::create_symlink(root / "gone", root / e);
          continue;
        }
        std::ofstream(root / e).put('\n');
        fs::permissions(root / e, static_cast<fs::perms>(c.mode));
      }
    }
    // The superuser opens any file whatever its mode.
    if (c.mode == 0 && ::geteuid() == 0) continue;
    EXPECT_EQ(has_gpu_render_node(root), c.gpu) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvane
