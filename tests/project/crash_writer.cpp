// Saves one project again and again, alternating between two texts, until it is killed.
// Usage: project_crash_writer <target> <bytes>. Writes "R" to standard output when the first
// save starts, so the parent kills it while it is saving.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crash_text.hpp"
#include "project/files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string target = argv[1];
  const size_t bytes = std::strtoull(argv[2], nullptr, 10);
  const std::string texts[2] = {morvane::testing::crash_text('A', bytes),
                                morvane::testing::crash_text('B', bytes)};
  if (::write(1, "R", 1) != 1) return 3;
  for (unsigned i = 1;; ++i) {
    morvane::Status s = morvane::project::save_project_file(target, texts[i % 2]);
    if (!s.ok()) {
      std::fprintf(stderr, "save failed: %s\n", s.error().c_str());
      return 1;
    }
  }
}
