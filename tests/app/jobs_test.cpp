/*
 * Exercises progress messages, job cancellation, the performance log and the choice of data
 * folders. The job tests revolve around one shared set of cancelled ids: cancelling puts an id in,
 * a running job looks it up between steps, and the end of a guarded job takes it out. Commands go
 * through a table, and AppState has to be managed in the test context before a command that
 * fetches it is invoked. The log and folder tests steer the code through environment variables,
 * which belong to the whole process, so each test clears or restores what it set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "app/panic.hpp"
#include "app/json_write.hpp"
#include "support/fake_shell.hpp"

namespace fs = std::filesystem;

namespace morvane {
namespace {

using testing::invoke;
using testing::TestContext;

TEST(Jobs, ProgressMessagesHaveExactText) {
  auto shell = std::make_shared<testing::FakeShell>();
  Channel ch{4, shell};
  emit_progress(ch, 30.0f, "analyze-loudness");
  // A negative value is passed on as it is, not clamped to 0.
  emit_progress(ch, -1.0f, "download");
  emit_progress(ch, 100.0f, "done");
  // The stage is escaped as JSON text, so a quote inside it cannot end the string early.
  emit_progress(ch, 12.5f, "a\"b");
  auto msgs = shell->channel(4);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], R"({"progress":30.0,"stage":"analyze-loudness"})");
  EXPECT_EQ(msgs[1], R"({"progress":-1.0,"stage":"download"})");
  EXPECT_EQ(msgs[2], R"({"progress":100.0,"stage":"done"})");
  EXPECT_EQ(msgs[3], R"({"progress":12.5,"stage":"a\"b"})");
}

TEST(Jobs, CancelTwiceKeepsOneEntryAndNoIdIsNeverCancelled) {
  TestContext tc;
  auto app = std::make_shared<AppState>();
  tc.states->manage(app);
  CommandTable t;
  register_app_commands(t);
  // The second round must succeed just like the first and leave the set at one entry.
  for (int i = 0; i < 2; ++i) {
    auto out = invoke(t, tc.ctx(), "cancel_job", json::Value::parse(R"({"jobId":"j"})"));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.text, "null");
  }
  EXPECT_EQ(app->cancelled_jobs->lock()->size(), 1u);
  EXPECT_TRUE(is_job_cancelled(app->cancelled_jobs, std::string("j")));
  // A job started without an id matches no entry, whatever the set holds.
  EXPECT_FALSE(is_job_cancelled(app->cancelled_jobs, std::nullopt));
}

TEST(Jobs, PoisonedSetRefusesCancelAndNeverCancels) {
  auto set = std::make_shared<CancelledJobs>();
  set->lock()->insert("j");
  // From here cancel_job answers with an error, is_job_cancelled says no even for the stored "j",
  // and release_job leaves the entry alone. lock() still gives access, which is how the last line
  // can count it.
  set->poison();
  EXPECT_EQ(cancel_job(set, "k").error(), "cancel lock poisoned");
  EXPECT_FALSE(is_job_cancelled(set, std::string("j")));
  release_job(std::string("j"), set);  // does nothing
  EXPECT_EQ(set->lock()->count("j"), 1u);
}

TEST(Jobs, GuardedJobStartedWithCancelledIdStopsAndForgetsId) {
  TestContext tc;
  auto app = std::make_shared<AppState>();
  tc.states->manage(app);
  CommandTable t;
  register_app_commands(t);
  int chunks_done = 0;
  t.add({"demo_job", Mode::Job, [&chunks_done](Call& c) -> Result<std::string> {
           MV_TRY(auto id, c.args.opt_text("jobId"));
           MV_TRY(auto st, c.state<AppState>());
           // The guard spans the whole loop. Once the handler has returned, by the early exit too,
           // the id must be gone from the set.
           JobGuard guard(id, st->cancelled_jobs);
           for (int i = 0; i < 10; ++i) {
             // Asked before each chunk, so an id cancelled before the start gives zero chunks.
             if (guard.cancelled()) return err(kCancelled);
             ++chunks_done;
           }
           return std::string("\"finished\"");
         }, "demo task failed: "});
  ASSERT_TRUE(invoke(t, tc.ctx(), "cancel_job", json::Value::parse(R"({"jobId":"x"})")).ok);
  auto out = invoke(t, tc.ctx(), "demo_job", json::Value::parse(R"({"jobId":"x"})"));
  EXPECT_FALSE(out.ok);
  // The bare word comes back without the "demo task failed: " prefix this command was registered
  // with.
  EXPECT_EQ(out.text, "cancelled");
  EXPECT_EQ(chunks_done, 0);
  EXPECT_EQ(app->cancelled_jobs->lock()->count("x"), 0u);
  // The id can be used again and runs to its end.
  out = invoke(t, tc.ctx(), "demo_job", json::Value::parse(R"({"jobId":"x"})"));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "\"finished\"");
}

class PerfLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart, and the removal below clears what an earlier
    // run with the same id left.
    dir_ = fs::temp_directory_path() / ("mv-perf-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }
  std::string read_log() {
    std::ifstream f(dir_ / kBundleId / "perf.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path dir_;
};

TEST_F(PerfLogTest, LimitsBytesNotCharacters) {
  // A fixed clock makes the timestamp in each log line predictable.
  set_clock_for_tests([] { return uint64_t{1700000000}; });
  EXPECT_TRUE(perf_log(std::string(2000, 'a')).ok());  // creates the folder
  EXPECT_EQ(perf_log(std::string(2001, 'a')).error(), "perf line too long");
  std::string wide;
  // 700 characters of 3 bytes are 2100 bytes, over the limit of 2000 although the character count
  // is well under it.
  for (int i = 0; i < 700; ++i) wide += "\xE2\x82\xAC";  // 700 three-byte characters
  EXPECT_EQ(perf_log(wide).error(), "perf line too long");
  EXPECT_TRUE(perf_log("").ok());
  // The replaced clock would otherwise stay in force for later tests in this process.
  set_clock_for_tests(nullptr);
  // The two refused lines leave no trace, while the empty line still gets its timestamp.
  EXPECT_EQ(read_log(), "[1700000000] " + std::string(2000, 'a') + "\n[1700000000] \n");
}

TEST(Folders, DataFolderFollowsXdgThenHome) {
  const char* old_home = getenv("HOME");
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old_home ? old_home : "";
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(app_data_dir()->string(), "/home/ann/.local/share/app.morvane.studio");
  EXPECT_EQ(sources_dir()->string(), "/home/ann/.local/share/app.morvane.studio/sources");
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(sources_dir()->string(), "/data/app.morvane.studio/sources");
  // A relative XDG_DATA_HOME is ignored and HOME decides again.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(app_data_dir()->string(), "/home/ann/.local/share/app.morvane.studio");
  unsetenv("XDG_DATA_HOME");
  // An empty HOME falls back to the account record, never to a relative folder.
  setenv("HOME", "", 1);
  auto r = sources_dir();
  // An error is accepted here, since the account may have no usable record; a path that does come
  // back must be absolute.
  if (r.ok()) {
    EXPECT_TRUE(r->is_absolute());
  }
  if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace morvane
