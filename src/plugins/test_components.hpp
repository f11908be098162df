// Built-in components for tests: they behave like small hosted effects and record what the
// host asked of them. Findable only after `install_test_components()`.
//
//   aufx:gain:Mvtn  "Morvane Test: Gain"   parameter 0 "Gain" (linear factor, 0..4, default 1);
//                   7 has no name at all; 9 "Nine" and 10 "Ten" only record; 3 "Strict"
//                   rejects negative values.
//   aufx:late:Mvtn  "Morvane Test: Latency" parameter 0 "Latency" in seconds (any value,
//                   reported as the latency); audio passes through.
//   aufx:fail:Mvtn  "Morvane Test: Fails"  halves the audio and fails its Nth render
//                   (parameter 0, default 3) with status -10863.
//   aufx:ifal:Mvtn  "Morvane Test: Init Fails" fails initialisation with status 'init'.
//   aufx:asyn:Mvtn  "Async Only" needs asynchronous instantiation.
//   aufx:0x00000001:Mvtn "Morvane Test: Odd Code" a gain of 1 whose subtype is not printable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/host.hpp"

namespace morvane::plugins {

const std::vector<const Component*>& test_components();

struct TestUnitEvent {
  std::string what;  // "set", "render", "reset", "dispose"
  uint32_t subtype = 0;
  uint32_t id = 0;
  float value = 0;
  double sample_time = 0;
  uint32_t frames = 0;
};

// Everything the test units were asked since the last clear (any thread).
std::vector<TestUnitEvent> test_unit_events();
void clear_test_unit_events();

}  // namespace morvane::plugins
