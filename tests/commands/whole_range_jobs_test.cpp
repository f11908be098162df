// The commands whose jobs hold a whole range in memory ask for it before they copy anything:
// short of memory they answer the figures and leave the registry, the source and the folders as
// they were; with enough they run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "autofix/autofix.hpp"
#include "df_enhance/df_enhance.hpp"
#include "master/master.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "restore/restore.hpp"
#include "spectral/spectral.hpp"
#include "stretch/stretch.hpp"
#include "support/fake_shell.hpp"

namespace fs = std::filesystem;

namespace morvane {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kRate = 44100;
constexpr uint64_t kFrames = 2 * kRate;

// Two seconds of a noisy stereo tone, so that auto-fix also runs the model stage.
std::vector<float> noisy_tone() {
  std::minstd_rand rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(2 * kFrames);
  for (uint64_t f = 0; f < kFrames; ++f) {
    const float v = 0.2f * std::sin(6.2831853f * 220.0f * static_cast<float>(f) / kRate);
    x[2 * f] = v + 0.05f * u(rng);
    x[2 * f + 1] = 0.8f * v + 0.05f * u(rng);
  }
  return x;
}

struct Env {
  media::testing::TempEnv env;
  morvane::testing::TestContext tc;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<media::SourceRegistry> registry = std::make_shared<media::SourceRegistry>();
  CommandTable table;
  Env() {
    tc.states->manage(app);
    tc.states->manage(registry);
    autofix::register_commands(table);
    restore::register_commands(table);
    df_enhance::register_commands(table);
    spectral::register_commands(table);
    stretch::register_commands(table);
    master::register_commands(table);
  }
  ~Env() {
    media::set_available_memory_for_testing(0);
    media::set_decode_budgets_for_testing({});
  }
  size_t source_files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(env.root() / "data" / kBundleId / "sources", ec))
      n += e.is_regular_file();
    return n;
  }
};

TEST(WholeRangeJobs, AreRefusedBeforeCopyingWhenMemoryIsShortAndRunWhenItIsThere) {
  struct Job {
    const char* command;
    const char* req;  // after the source id
  };
  const Job jobs[] = {
      {"auto_fix", R"("jobId":"j1"})"},
      {"repair_audio", R"("mouth":true,"jobId":"j2"})"},
      {"ai_enhance", R"("jobId":"j3"})"},
      {"spectral_attenuate",
       R"("mask":[1,1],"maskWidth":1,"maskHeight":2,"from":0.5,"to":1.5,"jobId":"j4"})"},
      {"stretch_audio", R"("off":0,"dur":2,"ratio":2})"},
      {"master_song", R"("jobId":"j5"})"},
  };
  const std::vector<float> x = noisy_tone();
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.command);
    Env e;
    // No scratch file can take the result: its copy in memory counts too.
    media::set_decode_budgets_for_testing({.scratch = 1});
    const std::string id = media::new_source_id();
    media::SourcePtr source = media::Source::owned(x, 2, kFrames, kRate);
    ASSERT_TRUE(e.registry->register_source(id, source));
    const std::string req = R"({"req":{"sourceId":")" + id + R"(",)" + job.req +
                            R"(,"channel":"__CHANNEL__:7"})";
    auto run = [&] {
      return morvane::testing::invoke(e.table, e.tc.ctx(), job.command, json::Value::parse(req));
    };

    // Every job needs its working room of 96 MiB at least: 64 MiB free is short whatever the
    // job's factor, and the answer says so in GB with one decimal.
    media::set_available_memory_for_testing(64 * kMiB);
    const auto refused = run();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "err.notEnoughMemory need=0.1 free=0.1");
    EXPECT_EQ(e.registry->size(), 1u);
    EXPECT_EQ(e.registry->get_source(id), source);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), source->samples().begin(),
                           source->samples().end()));
    EXPECT_EQ(e.source_files(), 0u);
    EXPECT_TRUE(e.env.pcm_files().empty());
    EXPECT_TRUE(e.tc.shell->channel(7).empty()) << "progress before the refusal";

    // The same request with memory to spare runs and registers its result.
    media::set_available_memory_for_testing(uint64_t{1} << 30);
    const auto ran = run();
    EXPECT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(e.registry->size(), 2u);
    EXPECT_EQ(e.source_files(), 1u);
  }
}

// An hour of audio in a sparse scratch file: mapped, never read by a job that is refused, so it
// costs neither memory nor disk.
media::SourcePtr silent_hour(uint64_t channels, uint32_t rate) {
  auto w = media::PcmScratchWriter::create();
  if (!w || !w->set_length(channels * 3600 * rate).ok()) return nullptr;
  auto source = w->finish(channels, rate);
  return source.ok() ? *source : nullptr;
}

// Each job's need grows with its own working copies: an hour of 48 kHz stereo is 1.29 GB of
// floats, which a repair holds three times over (the copy, a channel's mono buffer, the
// routines' work buffers), a stretch to twice the length five and a half, and so on. An 8 kHz
// hour is small, but the model works on it at 48 kHz.
TEST(WholeRangeJobs, NeedGrowsWithEachJobsOwnWorkingCopies) {
  struct Case {
    const char* command;
    const char* req;
    uint64_t channels;
    uint32_t rate;
    bool scratch_room;
    const char* need;
  };
  const Case cases[] = {
      {"repair_audio", "", 2, 48000, true, "4.0"},
      {"repair_audio", "", 2, 48000, false, "5.2"},  // and the result's copy in memory
      {"spectral_attenuate", R"(,"mask":[1],"maskWidth":1,"maskHeight":1,"from":0,"to":3600)",
       2, 48000, true, "3.3"},
      {"stretch_audio", R"(,"off":0,"dur":3600,"ratio":2)", 2, 48000, true, "7.2"},
      {"stretch_audio", R"(,"off":0,"dur":3600,"ratio":0.5)", 2, 48000, true, "2.3"},
      {"ai_enhance", "", 2, 48000, true, "1.4"},
      {"ai_enhance", "", 1, 8000, true, "4.0"},
      {"master_song", "", 2, 48000, true, "1.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + c.req + (c.scratch_room ? "" : " without scratch"));
    Env e;
    media::set_decode_budgets_for_testing({.scratch = c.scratch_room ? uint64_t{100} << 30 : 1});
    media::set_available_memory_for_testing(uint64_t{1} << 30);
    const std::string id = media::new_source_id();
    media::SourcePtr hour = silent_hour(c.channels, c.rate);
    ASSERT_TRUE(hour);
    ASSERT_TRUE(e.registry->register_source(id, hour));
    hour.reset();
    const auto out = morvane::testing::invoke(
        e.table, e.tc.ctx(), c.command,
        json::Value::parse(R"({"req":{"sourceId":")" + id + "\"" + c.req +
                           R"(},"channel":"__CHANNEL__:7"})"));
    EXPECT_EQ(out.text, std::string("err.notEnoughMemory need=") + c.need + " free=1.0");
    EXPECT_EQ(e.registry->size(), 1u);
    EXPECT_EQ(e.source_files(), 0u);
  }
}

}  // namespace
}  // namespace morvane
