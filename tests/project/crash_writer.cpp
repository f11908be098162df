// Saves one project again and again, alternating between two texts, until it is killed.
// Usage: project_crash_writer <target> <bytes>. Writes "R" to standard output when the first
// save starts, so the parent kills it while it is saving.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "crash_text.hpp"
#include "project/file_ops.hpp"
#include "project/files.hpp"

namespace {

// The real file operations, with every write held open for a moment half-way and again once
// whole, so that a kill aimed at a save reliably finds a half-written or whole temporary file,
// however fast the disk is.
class PacedOps : public morvane::project::FileOps {
 public:
  morvane::project::IoOutcome write_file(const std::filesystem::path& path,
                                         std::string_view bytes, bool sync) override {
    auto half = FileOps::write_file(path, bytes.substr(0, bytes.size() / 2), false);
    if (!half) return half;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto whole = FileOps::write_file(path, bytes, sync);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return whole;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string target = argv[1];
  const size_t bytes = std::strtoull(argv[2], nullptr, 10);
  const std::string texts[2] = {morvane::testing::crash_text('A', bytes),
                                morvane::testing::crash_text('B', bytes)};
  morvane::project::ScopedFileOps paced(std::make_shared<PacedOps>());
  if (::write(1, "R", 1) != 1) return 3;
  for (unsigned i = 1;; ++i) {
    morvane::Status s = morvane::project::save_project_file(target, texts[i % 2]);
    if (!s.ok()) {
      std::fprintf(stderr, "save failed: %s\n", s.error().c_str());
      return 1;
    }
  }
}
