// The recorder: a managed state holding the recording fields of the application, and the
// operations behind the recording commands.
//
// Ownership of the recorder is decided by three atomic flags alone: `rec_starting` and
// `rec_stopping` are claimed by compare-and-set, `recording` is set by a successful start and
// cleared by the stop that takes the samples. The take slots (`held_take` here and the
// registry's pending take) are independent of it: a new recording may start while the previous
// stop still writes its file. `take_unplaced_marker` counts stops and retries in progress, so
// that `pending_take` answers only once they have finished.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/guarded.hpp"
#include "app/result.hpp"
#include "audio_io/device.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"
#include "recording/capture.hpp"
#include "recording/capture_buffer.hpp"
#include "recording/journal.hpp"
#include "recording/takes.hpp"

namespace morvane::recording {

inline constexpr const char* kMicDenied = "err.micDenied";
inline constexpr const char* kAlreadyRecording = "err.alreadyRecording";
inline constexpr const char* kMicStart = "err.micStart";
inline constexpr const char* kNotRecording = "err.notRecording";
inline constexpr const char* kNoAudioCaptured = "err.noAudioCaptured";
inline constexpr const char* kTakeNotSaved = "err.takeNotSaved";

using TakeWriter = std::function<Status(const std::filesystem::path&, std::span<const float>,
                                        uint16_t channels, uint32_t sample_rate)>;

// The waits and sizes of the recorder; tests shorten the waits and fail the writer.
struct RecorderOptions {
  std::chrono::milliseconds mic_wait{600'000};   // the desktop's access question
  std::chrono::milliseconds report_wait{8'000};  // the capture thread's start report
  std::chrono::milliseconds stop_settle{120};    // lets the thread close its stream
  std::chrono::milliseconds thread_poll{30};     // the capture thread's stop test
  std::chrono::milliseconds pending_poll{50};    // pending_take waiting for a stop
  double block_seconds = 0.25;                   // capture buffer block length
  size_t spare_blocks = 8;                       // empty blocks kept ahead of the writer
  bool journal = true;                           // keep a crash-safe copy while recording
  TakeWriter write;                              // empty: write_take_file
};

class Recorder {
 public:
  explicit Recorder(RecorderOptions options = {}) : options(std::move(options)) {}

  RecorderOptions options;
  std::shared_ptr<CaptureFlags> flags = std::make_shared<CaptureFlags>();
  // The current recording's samples; replaced by every start.
  Guarded<std::shared_ptr<CaptureBuffer>> rec_buffer;
  Guarded<std::optional<HeldTake>> held_take;
  // The crash-safe journal of the recording in progress, and the one kept for the held take.
  Guarded<std::optional<std::filesystem::path>> rec_journal;
  Guarded<std::optional<std::filesystem::path>> held_journal;
  std::atomic<uint32_t> rec_channels{1};
  std::atomic<uint32_t> rec_sample_rate{48000};
  std::atomic<bool> recording{false};
  std::atomic<bool> rec_starting{false};
  std::atomic<bool> rec_stopping{false};
  std::atomic<uint64_t> take_unplaced_marker{0};
};

// Worker thread. Checks access, claims the recorder, resolves the device and its default input
// configuration, starts "morvane-rec" and waits for its report. Answers the device's name.
Result<std::string> start_recording(Recorder& r, const std::shared_ptr<engine::EngineShared>& e,
                                    audio_io::Host& host, const std::optional<std::string>& device,
                                    bool monitor);

// Worker thread. Stops the capture, takes the samples, drops silent channels and saves the take.
Result<media::SourceInfo> stop_recording(Recorder& r, engine::EngineShared& e,
                                         media::SourceRegistry& registry);

// Where the take of the newest start stands on the play clock: the play position heard when its
// first sample was captured (none when the transport did not play during the take), with the
// input and output latencies the audio server reported and that went into it.
struct TakeSync {
  std::optional<double> capture_start_sec;
  double input_latency = 0.0;
  double output_latency = 0.0;
};
TakeSync take_sync(const CaptureFlags& flags, const engine::EngineShared& e);
// {"captureStartSec": number or null, "inputLatencySec", "outputLatencySec"}
std::string take_sync_json(const TakeSync& sync);

// Main thread; holds the capture buffer's block table for one bounded scan.
std::string recording_status_json(Recorder& r);

// Worker thread. Writes the take as "rec-<id>.wav" in the sources folder and registers it as an
// in-memory source kept as the pending take; a failed write holds the take and answers
// "err.takeNotSaved".
Result<media::SourceInfo> save_take(Recorder& r, media::SourceRegistry& registry, HeldTake take);

// Removes the journal kept for the held take (the take was saved or discarded).
void drop_held_journal(Recorder& r);
// Keeps `journal` for the take now held (held in memory, saved nowhere yet); the journal of a
// take held before, which the new one replaced, is removed.
void hold_journal(Recorder& r, const std::filesystem::path& journal);

// Worker thread. Saves the held take again under a new id.
Result<media::SourceInfo> retry_held_take(Recorder& r, media::SourceRegistry& registry);

}  // namespace morvane::recording
