// Builds one DJ span for tests and benchmarks.
#pragma once

#include <cstdint>

#include "engine/graph.hpp"

namespace morvane::djfx {

inline engine::FxSpan span(engine::FxKind kind, double start, double dur, float amount = 1.0f,
                           double unit = 0.0, uint64_t clip = 0) {
  engine::FxSpan s;
  s.kind = kind;
  s.start = start;
  s.dur = dur;
  s.amount = amount;
  s.unit = unit;
  s.clip_key = clip;
  return s;
}

}  // namespace morvane::djfx
