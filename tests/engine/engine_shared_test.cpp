#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/engine_shared.hpp"

using namespace morvane::engine;

TEST(GraphSlot, EmptyUntilFirstPublication) {
  EngineShared e;
  EXPECT_EQ(e.load_graph(), nullptr);
  for (size_t i = 0; i < kPreviewTracks; ++i) {
    EXPECT_TRUE(std::isnan(e.preview_gain[i].load()));
    EXPECT_TRUE(std::isnan(e.preview_pan[i].load()));
  }
  EXPECT_EQ(e.sample_rate.load(), 48000u);
}

TEST(GraphSlot, ReplacedGraphIsFreedOffTheReaderOnceNoReaderHoldsIt) {
  EngineShared e;
  auto g1 = std::make_unique<EngineGraph>();
  g1->end_sec = 1.0;
  e.publish_graph(std::move(g1));
  GraphPtr reader = e.load_graph();  // e.g. the render callback's current graph
  ASSERT_EQ(reader->end_sec, 1.0);
  std::weak_ptr<const EngineGraph> watch = reader;

  auto g2 = std::make_unique<EngineGraph>();
  g2->end_sec = 2.0;
  e.publish_graph(std::move(g2));
  EXPECT_EQ(e.load_graph()->end_sec, 2.0);
  EXPECT_EQ(reader->end_sec, 1.0);  // a mix in progress keeps its graph

  reader.reset();  // the reader lets go: it was not the last holder, nothing is freed here
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(e.collect_retired_graphs(), 0u);
  EXPECT_TRUE(watch.expired());
}
