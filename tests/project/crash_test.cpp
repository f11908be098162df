// A process saving a large project is killed at random moments; the project file must always
// read back as the old or the new text, and the next save must leave no temporary file.
//
// The size in KiB and the count come from MORVANE_CRASH_KB and MORVANE_CRASH_KILLS (by hand, for
// example 51200 and 200); the defaults keep the unit run short: 2 MiB x 30, and 128 KiB x 16
// under the sanitizers, where parsing the text dominates.
// MORVANE_CRASH_SEED repeats a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "crash_text.hpp"
#include "data_home.hpp"
#include "media/ledger.hpp"
#include "project/files.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace morvane::project {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultKb = 128;
constexpr uint64_t kDefaultKills = 16;
#else
constexpr uint64_t kDefaultKb = 2048;
constexpr uint64_t kDefaultKills = 30;
#endif

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

using morvane::testing::crash_text;

class CrashSafety : public morvane::testing::DataHome {};

pid_t spawn_writer(const fs::path& target, size_t bytes, int* ready_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string size = std::to_string(bytes);
  std::string path = target.string();
  char* argv[] = {const_cast<char*>(MORVANE_CRASH_WRITER), path.data(), size.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, MORVANE_CRASH_WRITER, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  *ready_fd = fds[0];
  return pid;
}

const char* which(const std::optional<std::string>& text, const std::string& a,
                  const std::string& b) {
  if (!text) return "missing";
  if (*text == a) return "A";
  if (*text == b) return "B";
  return "other";
}

TEST_F(CrashSafety, KilledSavesLeaveOldOrNewText) {
  const size_t bytes = env_number("MORVANE_CRASH_KB", kDefaultKb) << 10;
  const uint64_t kills = env_number("MORVANE_CRASH_KILLS", kDefaultKills);
  const uint64_t seed = env_number("MORVANE_CRASH_SEED", std::random_device{}());
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  const std::string a = crash_text('A', bytes);
  const std::string b = crash_text('B', bytes);
  const fs::path target = work / "Crash.morvn";
  fs::path tmp = target;
  tmp += ".tmp";

  // How long one save takes here (the first one also starts the ledger).
  ASSERT_TRUE(save_project_file(target.string(), b).ok());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_project_file(target.string(), a).ok());
  auto save_us = std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - t0)
                                             .count());

  uint64_t mid_save = 0;
  for (uint64_t k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " seed " + std::to_string(seed));
    int ready = -1;
    pid_t pid = spawn_writer(target, bytes, &ready);
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(::read(ready, &c, 1), 1);
    ::close(ready);
    if (k % 2) {
      // Every other kill aims at the write itself: wait for the temporary file to appear.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!present(tmp) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::uniform_int_distribution<int64_t> delay(0, save_us / 8);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    } else {
      std::uniform_int_distribution<int64_t> delay(0, save_us * 3 / 2);
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    if (present(tmp)) ++mid_save;

    const char* found = which(slurp(target), a, b);
    ASSERT_TRUE(std::string(found) == "A" || std::string(found) == "B") << found;
    ASSERT_TRUE(media::read_media_ledger(data).ok()) << "the ledger is always whole";

    const std::string& next = k % 2 ? a : b;
    ASSERT_TRUE(save_project_file(target.string(), next).ok());
    ASSERT_FALSE(present(tmp));
    ASSERT_STREQ(which(slurp(target), a, b), k % 2 ? "A" : "B");
  }
  // The kills must have landed inside saves, or the test proves nothing.
  EXPECT_GT(mid_save, 0u);
  RecordProperty("killed_mid_save", std::to_string(mid_save));
}

}  // namespace
}  // namespace morvane::project
