/*
 * Splits multichannel sources through the split_stereo command and checks the answer, the files'
 * names, the registry and the error texts. The fixture points XDG_DATA_HOME at a folder of its own
 * in SetUp, so that a test's split writes there, and TearDown removes both. The new ids in the
 * answer are looked up in the same registry that supplied the original source.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/folders.hpp"
#include "query_fixture.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using json::Value;

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    data_ = fs::temp_directory_path() / ("mv-split-" + std::to_string(getpid()));
    fs::remove_all(data_);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(data_);
  }
  testing::Outcome split(const std::string& id) {
    return fx_.call_args("split_stereo", Value{{"sourceId", id}});
  }
  fs::path data_;
  QueryFixture fx_;
};

TEST_F(SplitTest, SixChannelsGiveTheFirstTwoAsMonoSources) {
  std::vector<float> six;
  // Samples are interleaved, so channel c holds (c + 1) / 8 in all four frames. Eighths are exact
  // in a float, which lets the result be compared with EXPECT_EQ: 0.125 left, 0.25 right.
  for (int f = 0; f < 4; ++f)
    for (int c = 0; c < 6; ++c) six.push_back(static_cast<float>(c + 1) / 8.0f);
  std::string id = fx_.add(six, 6, 44100);
  auto out = split(id);
  ASSERT_TRUE(out.ok) << out.text;
  Value v = Value::parse(out.text);
  ASSERT_EQ(v.size(), 2u);
  const char* sides[] = {"left", "right"};
  for (int s = 0; s < 2; ++s) {
    const Value& info = v[s];
    std::string new_id = info["id"];
    EXPECT_EQ(fs::path(info["path"].get<std::string>()).filename().string(),
              std::string("split-") + sides[s] + "-" + new_id + ".wav");
    EXPECT_EQ(info["channels"], 1);
    EXPECT_EQ(info["sampleRate"], 44100);
    EXPECT_TRUE(info["peaksR"].empty());
    auto src = fx_.registry->get_source(new_id);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->frames(), 4u);
    EXPECT_EQ(src->samples()[0], static_cast<float>(s + 1) / 8.0f);
  }
  EXPECT_TRUE(fx_.registry->get_source(id));  // the split source stays
}

TEST_F(SplitTest, RefusalsAndEmptySources) {
  EXPECT_EQ(split("nope").text, "err.sourceNotFound");
  EXPECT_EQ(split(fx_.add({0.1f, 0.2f}, 1, 48000)).text, "err.notStereo");
  // A stereo source without frames is not refused; it gives two sources of zero length.
  auto empty = split(fx_.add({}, 2, 48000));
  ASSERT_TRUE(empty.ok) << empty.text;
  Value v = Value::parse(empty.text);
  EXPECT_EQ(v[0]["durationSec"], 0.0);
  EXPECT_EQ(v[1]["durationSec"], 0.0);
}

TEST_F(SplitTest, UnwritableFolderAnswersAudioNotSaved) {
  // The data folder's place is taken by a plain file, so no "sources" folder can be made.
  std::ofstream(data_.string()) << "x";
  std::string id = fx_.add({0.1f, 0.2f, 0.3f, 0.4f}, 2, 48000);
  // Counted after the original was added, so an equal count later means the failed split
  // registered neither half.
  size_t before = fx_.registry->size();
  EXPECT_EQ(split(id).text, "err.audioNotSaved");
  EXPECT_EQ(fx_.registry->size(), before);
  fs::remove(data_);
}

}  // namespace
}  // namespace morvane::media
