/*
 * Checks the commands that read a time range of a source: peaks per column, samples per frame, the
 * clip's peak and the nearest zero crossing. Each test adds small sources to a QueryFixture and
 * sends the command by name, mostly comparing the answer's exact JSON text. Times are in seconds,
 * and the low sample rates make the frames a range covers easy to count by hand. The last test
 * sends an unknown id to the range commands.
 */
#include <gtest/gtest.h>

#include "media/windows.hpp"
#include "query_fixture.hpp"

namespace morvane::media {
namespace {

using json::Value;

TEST(PeaksWindow, ColumnsAndRanges) {
  QueryFixture fx;
  std::vector<float> ramp(100);
  // Frame i holds (i - 50) / 64, from -0.78125 at frame 0 to 0.765625 at frame 99. Sixty-fourths
  // are exact in binary, so the answers can be compared as text.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (static_cast<float>(i) - 50.0f) / 64.0f;
  std::string id = fx.add(ramp, 1, 100);  // 1 s at 100 Hz

  struct Case {
    double off, dur;
    uint64_t columns;
    const char* answer;
  };
  // Two columns divide the 100 frames at 50: frame 49 is -0.015625 and frame 50 is 0. In the last
  // case the range ends at -1 + 1.015 = 0.015 s, or 1.5 frames, which takes in frames 0 and 1. A
  // range without frames still answers one zero pair per column.
  const Case cases[] = {
      {0, 1, 0, "[[-0.78125,0.765625]]"},             // columns 0 answers one pair
      {0, 1, 2, "[[-0.78125,-0.015625],[0.0,0.765625]]"},
      {2, 1, 3, "[[0.0,0.0],[0.0,0.0],[0.0,0.0]]"},  // wholly past the end
      {0, 0, 2, "[[0.0,0.0],[0.0,0.0]]"},     // dur 0
      {0.5, -1, 1, "[[0.0,0.0]]"},
      {-1, 1.015, 1, "[[-0.78125,-0.765625]]"},        // negative off measured from frame 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto out = fx.call("source_peaks_window",
                       Value{{"sourceId", id}, {"off", c.off}, {"dur", c.dur}, {"columns", c.columns}});
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, c.answer);
  }
}

TEST(PeaksWindow, MoreColumnsThanFramesRepeatFrames) {
  QueryFixture fx;
  // No sample is 0, so a column that got no frame would show up as a zero pair.
  std::vector<float> v(10);
  for (int i = 0; i < 10; ++i) v[i] = 0.1f * static_cast<float>(i + 1);
  std::string id = fx.add(v, 1, 10);
  // The cast is needed to pass the registry's source to peaks_window as a non-const Source.
  Source& s = const_cast<Source&>(*fx.registry->get_source(id));
  auto pairs = peaks_window(s, 0, 1, 25);
  ASSERT_EQ(pairs.size(), 25u);
  for (auto [lo, hi] : pairs) {
    EXPECT_NE(lo, 0.0f);
    EXPECT_EQ(lo, hi);  // one frame per column
  }
}

TEST(PeaksWindow, RefusesBadColumns) {
  QueryFixture fx;
  std::string id = fx.add({0.1f}, 1, 48000);
  // 65537 is one above the limit. This refusal is a plain message, while values that cannot be
  // read as u64 below are reported as invalid args of the command.
  auto big = fx.call("source_peaks_window",
                     Value{{"sourceId", id}, {"off", 0}, {"dur", 1}, {"columns", 65537}});
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.text, "too many columns: 65537 (at most 65536)");
  auto frac = fx.call("source_peaks_window",
                      Value{{"sourceId", id}, {"off", 0}, {"dur", 1}, {"columns", 100.5}});
  EXPECT_EQ(frac.text,
            "invalid args `req` for command `source_peaks_window`: invalid type: floating point "
            "`100.5`, expected u64");
  auto neg = fx.call("source_peaks_window",
                     Value{{"sourceId", id}, {"off", 0}, {"dur", 1}, {"columns", -1}});
  EXPECT_EQ(neg.text,
            "invalid args `req` for command `source_peaks_window`: invalid value: integer `-1`, "
            "expected u64");
  auto missing = fx.call("source_peaks_window", Value{{"sourceId", id}, {"off", 0}, {"dur", 1}});
  EXPECT_EQ(missing.text,
            "invalid args `req` for command `source_peaks_window`: missing field `columns`");
}

TEST(SamplesWindow, LargestMagnitudePerFrameAndCap) {
  QueryFixture fx;
  // Each frame answers one signed sample, the one furthest from 0: (0.25, -0.5) gives -0.5. In the
  // tie (0.5, -0.5) the first channel's 0.5 is kept.
  std::string stereo = fx.add({0.25f, -0.5f, 0.5f, -0.5f, 0.0f, 0.0f}, 2, 3);
  auto out = fx.call("source_samples_window", Value{{"sourceId", stereo}, {"off", 0}, {"dur", 1}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text, R"({"first":0,"samples":[-0.5,0.5,0.0]})");

  // The range covers 100000 frames, but the answer stops after 65536, counted from its start.
  std::string longer = fx.add(std::vector<float>(100000, 0.25f), 1, 100000);
  auto capped = fx.call("source_samples_window", Value{{"sourceId", longer}, {"off", 0}, {"dur", 1}});
  auto parsed = Value::parse(capped.text);
  EXPECT_EQ(parsed["first"], 0);
  EXPECT_EQ(parsed["samples"].size(), 65536u);

  // The source ends at 1 s, so a start of 5 s is pulled back to the frame count, 3, with nothing
  // to list.
  auto past = fx.call("source_samples_window", Value{{"sourceId", stereo}, {"off", 5}, {"dur", 1}});
  EXPECT_EQ(past.text, R"({"first":3,"samples":[]})");
  auto empty = fx.call("source_samples_window", Value{{"sourceId", stereo}, {"off", 0}, {"dur", 0}});
  EXPECT_EQ(empty.text, R"({"first":0,"samples":[]})");
}

TEST(ClipPeak, MeasuresFloorToCeilOfTheRange) {
  QueryFixture fx;
  std::string id = fx.add({0.1f, -0.9f, 0.3f, 0.2f}, 1, 4);  // frames at 0, 0.25, 0.5, 0.75 s
  struct Case {
    double off, dur;
    const char* answer;
  };
  // At 4 Hz an offset of 0.3 s is frame 1.2: floor 1 and ceil 2 leave frame 1, whose magnitude is
  // 0.9. An offset of 0.5 s is exactly frame 2, so with no duration floor and ceil meet and the
  // range is empty. From -1 for 1.3 s ends at 0.3 s and covers frames 0 and 1.
  const Case cases[] = {
      {0, 1, "0.9"},     {0.5, 0.5, "0.3"}, {0.3, 0, "0.9"},  // fractional off: that frame
      {0.5, 0, "0.0"},   {2, 1, "0.0"},     {-1, 1.3, "0.9"},
  };
  for (const Case& c : cases) {
    auto out = fx.call("clip_peak", Value{{"sourceId", id}, {"off", c.off}, {"dur", c.dur}});
    EXPECT_EQ(out.text, c.answer) << c.off << "+" << c.dur;
  }
}

TEST(ZeroCrossing, NearestInterpolatedCrossing) {
  QueryFixture fx;
  // A 1 kHz sine crosses zero every 0.5 ms. From 10.4 ms the crossing at 10.5 ms is 0.1 ms away
  // and the one at 10.0 ms is 0.4 ms away.
  std::string sine_id = fx.add(sine(1000, 0.8, 48000, 4800), 1, 48000);
  auto out = fx.call("nearest_zero_crossing",
                     Value{{"sourceId", sine_id}, {"sec", 0.0104}, {"windowSec", 0.001}});
  ASSERT_TRUE(out.ok);
  EXPECT_NEAR(std::stod(out.text), 0.0105, 1e-6);

  // With no crossing to find, in silence or in a window of zero width, the asked time comes back
  // unchanged.
  std::string silent = fx.add(std::vector<float>(480, 0.0f), 1, 48000);
  EXPECT_EQ(fx.call("nearest_zero_crossing",
                    Value{{"sourceId", silent}, {"sec", 0.005}, {"windowSec", 0.002}}).text,
            "0.005");
  EXPECT_EQ(fx.call("nearest_zero_crossing",
                    Value{{"sourceId", sine_id}, {"sec", 0.0104}, {"windowSec", 0}}).text,
            "0.0104");
  // Crossings at 0.5 and 1.5 frames are equally far from frame 1: the earlier wins.
  std::string alt = fx.add({1.0f, -1.0f, 1.0f}, 1, 1);
  // At 1 Hz a frame lasts a second, and the straight line from 1 to -1 meets zero halfway, hence
  // 0.5.
  EXPECT_EQ(fx.call("nearest_zero_crossing",
                    Value{{"sourceId", alt}, {"sec", 1.0}, {"windowSec", 1.0}}).text,
            "0.5");
}

TEST(SourceQueries, UnknownSourceEverywhere) {
  QueryFixture fx;
  Value range{{"sourceId", "nope"}, {"off", 0}, {"dur", 1}};
  EXPECT_EQ(fx.call("clip_peak", range).text, "err.sourceNotFound");
  EXPECT_EQ(fx.call("source_samples_window", range).text, "err.sourceNotFound");
  EXPECT_EQ(fx.call("clip_loudness", range).text, "err.sourceNotFound");
  // The peaks command also requires columns; without it the refusal could be about the missing
  // field instead of the source.
  Value peaks = range;
  peaks["columns"] = 4;
  EXPECT_EQ(fx.call("source_peaks_window", peaks).text, "err.sourceNotFound");
  EXPECT_EQ(fx.call("nearest_zero_crossing",
                    Value{{"sourceId", "nope"}, {"sec", 0}, {"windowSec", 1}}).text,
            "err.sourceNotFound");
}

}  // namespace
}  // namespace morvane::media
