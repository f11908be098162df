// The plug-in host as the engine's insert host: each track insert the mixer asks for is an
// `AudioUnitInsert` behind the engine's `Insert` interface.
//
// A render failure bypasses the insert on the rendering thread, which must not write; a
// monitor thread ("morvane-plugmon") looks at the live inserts four times a second, writes
// the failure's one diagnostic line and lets each unit do its housekeeping (an LV2 unit makes
// the fresh instances its next seek switches to). A dropped insert writes a line still
// pending itself.
#pragma once

#include <memory>

#include "engine/hooks.hpp"
#include "plugins/audio_unit.hpp"

namespace morvane::plugins {

// Wraps a created insert for the mixer.
std::unique_ptr<engine::Insert> make_engine_insert(std::unique_ptr<AudioUnitInsert> insert);

// The process-wide host; `install_engine_insert_host` hands it to the engine (idempotent) and
// starts the monitor thread.
const engine::InsertHost& engine_insert_host();
void install_engine_insert_host();

}  // namespace morvane::plugins
