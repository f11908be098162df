// Track level matching and the hand-off to the sibling voice application: two offline renders
// of the engine's current graph that sit beside the export.
//
//  - `match_track_levels` measures each track alone (through its effects and the buses it
//    feeds, without the master section) over at most 180 s from its first clip, at 48 kHz, and
//    proposes one gain per track toward a loudness target. It changes nothing itself.
//  - `send_to_velquist` renders one track or the whole mix to a 24-bit WAV file in the data
//    folder's "voice-out" and asks the sibling application to open it. The sibling application
//    is found through a `SiblingApp` seam; on this platform there is none, so the command
//    answers "err.velquistNotInstalled" and `velquist_installed` answers false.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"
#include "engine/graph.hpp"

namespace morvane {
class CommandTable;
}

namespace morvane::exporter {

// One factor per track of the graph, in graph order (1 where nothing could be measured).
// Tracks are measured as they play: a source at another rate than the measure's is converted
// to it first as the live mix and the export convert it. `progress` gets 100 (k + 1) / n after
// each track; when sources must be converted, the conversion fills the first `kConvertShare`
// points (stage "convert") and the tracks the rest (stage "match-levels"). Job thread.
std::vector<float> match_levels_job(const engine::EngineGraph& graph, double target_lufs,
                                    const std::function<void(float, std::string_view)>& progress);

// Where the sibling voice application lives and how a file is handed to it.
class SiblingApp {
 public:
  virtual ~SiblingApp() = default;
  // The application's path, or nothing when it is not installed.
  virtual std::optional<std::string> find() = 0;
  // Asks the application to open `file`; main thread; reports nothing.
  virtual void open(const std::string& file, const std::string& app) = 0;
};

// The application's seam: none is installed on this platform. Tests put in a fake.
void set_sibling_app(std::shared_ptr<SiblingApp> app);

// The label as a file-name start: letters and digits of any script, spaces, "-" and "_" stay,
// anything else becomes "_"; outer spaces trimmed; "voice" when nothing is left.
std::string clean_voice_label(std::string_view label);

// `match_track_levels`, `velquist_installed`, `send_to_velquist`.
void register_level_commands(CommandTable& table);

}  // namespace morvane::exporter
