#include <gtest/gtest.h>

#include "query_fixture.hpp"

namespace morvane::media {
namespace {

using json::Value;

TEST(ClipLoudness, MeasuresGatesAndEmptyRanges) {
  QueryFixture fx;
  std::string tone = fx.add(sine(997, 1.0, 48000, 480000), 1, 48000);
  auto full = fx.call("clip_loudness", Value{{"sourceId", tone}, {"off", 0}, {"dur", 10}});
  ASSERT_TRUE(full.ok) << full.text;
  EXPECT_NEAR(std::stod(full.text), 0.0, 0.05);  // one channel plays on both sides

  EXPECT_EQ(fx.call("clip_loudness", Value{{"sourceId", tone}, {"off", 1}, {"dur", 0.3}}).text,
            "null");  // shorter than one gating block
  EXPECT_NE(fx.call("clip_loudness", Value{{"sourceId", tone}, {"off", 1}, {"dur", 0.4}}).text,
            "null");
  EXPECT_EQ(fx.call("clip_loudness", Value{{"sourceId", tone}, {"off", 0}, {"dur", 0}}).text,
            "-70.0");
  EXPECT_EQ(fx.call("clip_loudness", Value{{"sourceId", tone}, {"off", 20}, {"dur", 1}}).text,
            "-70.0");
  std::string silent = fx.add(std::vector<float>(48000, 0.0f), 1, 48000);
  EXPECT_EQ(fx.call("clip_loudness", Value{{"sourceId", silent}, {"off", 0}, {"dur", 1}}).text,
            "null");
  std::string no_rate = fx.add(std::vector<float>(100, 0.5f), 1, 0);
  EXPECT_EQ(fx.call("clip_loudness", Value{{"sourceId", no_rate}, {"off", 0}, {"dur", 1}}).text,
            "-70.0");
}

}  // namespace
}  // namespace morvane::media
