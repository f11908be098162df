#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/startup.hpp"

namespace fs = std::filesystem;

namespace morvane::shell {
namespace {

TEST(Startup, SweepDeletesOnlyPcmFilesOfOtherProcesses) {
  fs::path dir = fs::temp_directory_path() / ("morvane-sweep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub.pcm");
  const char* gone[] = {"src-1234-5.pcm", "src-12-1.pcm", "x.pcm", "src-9-123.pcm"};
  const char* kept[] = {"src-123-4.pcm", "notes.PCM", "a.pcm.bak", "pcm", "src-1-123-.pcm", "readme"};
  for (const char* n : gone) std::ofstream(dir / n) << "x";
  for (const char* n : kept) std::ofstream(dir / n) << "x";

  EXPECT_EQ(sweep_stale_pcm_files(dir, 123), std::size(gone));
  for (const char* n : gone) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const char* n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / "sub.pcm"));

  fs::remove_all(dir);
  EXPECT_EQ(sweep_stale_pcm_files(dir, 123), 0u) << "a missing folder changes nothing";
}

TEST(Startup, SweepLeavesAFolderThatIsALink) {
  fs::path base = fs::temp_directory_path() / ("morvane-sweep-link-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "real");
  std::ofstream(base / "real" / "src-1-1.pcm") << "x";
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(sweep_stale_pcm_files(base / "link", 123), 0u);
  EXPECT_TRUE(fs::exists(base / "real" / "src-1-1.pcm"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace morvane::shell
