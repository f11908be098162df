/*
 * Checks what is written to panic.log when a thread dies, and how threads are named. A panic or a
 * stray exception inside a spawned thread passes through the installed hook, which appends a
 * record and then calls the hook that was there before.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/panic.hpp"
#include "app/threads.hpp"

namespace fs = std::filesystem;

namespace morvane {
namespace {

std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Panic, RecordFormat) {
  PanicInfo info{"boom", "src/engine", 10, 5};
  EXPECT_EQ(panic_record(info, "morvane-audio", 1700000000),
            "[1700000000] thread \"morvane-audio\" panicked at src/engine:10:5:\n  boom\n\n");
  PanicInfo multi{"a\nb", "f.cpp", 1, 2};
  // Only the start of the message is indented; later lines stay as they are.
  EXPECT_EQ(panic_record(multi, "main", 0), "[0] thread \"main\" panicked at f.cpp:1:2:\n  a\nb\n\n");
}

TEST(Panic, NamedThreadAppendsRecordAndPreviousHookStillRuns) {
  fs::path dir = fs::temp_directory_path() / ("mv-panic-" + std::to_string(getpid())) / "nested";
  fs::remove_all(dir.parent_path());
  int previous_calls = 0;
  // The counting hook goes in first, so that install_panic_hook finds it as the previous hook and
  // must keep calling it.
  PanicHook saved = set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
  install_panic_hook(dir);
  set_clock_for_tests([] { return uint64_t{1700000000}; });

  unsigned line = 0;
  auto t = spawn_thread("morvane-audio", [&] {
    // Holds the line of the panic call, so the two statements must stay on neighbouring lines.
    line = __LINE__ + 1;
    panic("boom");
  });
  ASSERT_TRUE(t.ok());
  t->join();
  // A thrown int carries neither text nor a place, and the thread has no name, so the record falls
  // back to placeholders for all three.
  auto unnamed = spawn_thread("", [] { throw 42; });
  ASSERT_TRUE(unnamed.ok());
  unnamed->join();

  set_clock_for_tests(nullptr);
  set_panic_hook(saved);
  std::string log = read(dir / "panic.log");
  std::string first = "[1700000000] thread \"morvane-audio\" panicked at " +
                      std::string(__FILE__) + ":" + std::to_string(line) + ":";
  // rfind from position 0 succeeds only if the log starts with this text.
  EXPECT_EQ(log.rfind(first, 0), 0u) << log;
  EXPECT_NE(log.find(":\n  boom\n\n"), std::string::npos);
  EXPECT_NE(log.find("thread \"<unnamed>\" panicked at <unknown>:0:0:\n  <non-string panic payload>\n\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(previous_calls, 2);
  fs::remove_all(dir.parent_path());
}

TEST(Threads, NamesForLogs) {
  EXPECT_EQ(current_thread_name(), "main");
  std::string seen;
  auto t = spawn_thread("morvane-media-gc", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(t.ok());
  t->join();
  // The name has 16 characters, one more than Linux stores for a thread, and must still come back
  // uncut.
  EXPECT_EQ(seen, "morvane-media-gc");
  auto big = spawn_thread("morvane-config", [&] { seen = current_thread_name(); }, 8u << 20);
  ASSERT_TRUE(big.ok());
  big->join();
  EXPECT_EQ(seen, "morvane-config");
}

}  // namespace
}  // namespace morvane
