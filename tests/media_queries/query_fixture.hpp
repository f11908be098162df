// A dispatcher with the query commands and a registry to put sources in.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "media/query_commands.hpp"
#include "media/source.hpp"
#include "support/fake_shell.hpp"

namespace morvane::media {

struct QueryFixture {
  QueryFixture() {
    tc.states->manage(registry);
    register_query_commands(table);
  }
  std::string add(std::vector<float> samples, uint64_t channels, uint32_t rate) {
    uint64_t frames = samples.size() / channels;
    std::string id = new_source_id();
    registry->register_source(id, Source::owned(std::move(samples), channels, frames, rate));
    return id;
  }
  testing::Outcome call(const std::string& name, const json::Value& req) {
    return testing::invoke(table, tc.ctx(), name, json::Value{{"req", req}});
  }
  testing::Outcome call_args(const std::string& name, const json::Value& args) {
    return testing::invoke(table, tc.ctx(), name, args);
  }

  testing::TestContext tc;
  std::shared_ptr<SourceRegistry> registry = std::make_shared<SourceRegistry>();
  CommandTable table;
};

inline std::vector<float> sine(double freq, double amp, uint32_t rate, size_t frames) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
  return v;
}

}  // namespace morvane::media
