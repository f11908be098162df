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
  };
  const Case cases[] = {
      {"no folder (a container, Xvfb on a server)", {nullptr}, false},
      {"an empty folder", {}, false},
      {"a display card without a render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
      {"a second GPU's render node only", {"renderD129"}, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    if (c.entries.empty() || c.entries[0] != nullptr) {
      fs::create_directories(root);
      for (const char* e : c.entries) std::ofstream(root / e).put('\n');
    }
    EXPECT_EQ(has_gpu_render_node(root), c.gpu) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvane
