// LV2 plug-ins as components of the host interface (internal to the plugins module).
//
// Every installed LV2 plug-in with at least one audio input and one audio output is an effect
// component: type "aumf" when it takes MIDI, else "aufx"; subtype and manufacturer are four
// printable characters derived from its URI alone, so they stay the same across machines and
// installs. The world is scanned for URIs once per process (cheap); a plug-in's own data
// (ports, names, features) is read the first time it is needed, under the world's lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "plugins/host.hpp"

namespace morvane::plugins {

// The LV2 components in a stable order (the world's URI order); built on first use.
const std::vector<const Component*>& lv2_components();

// The four-character codes an LV2 plug-in URI maps to.
uint32_t lv2_subtype_code(std::string_view uri);
uint32_t lv2_manufacturer_code(std::string_view uri);

}  // namespace morvane::plugins
