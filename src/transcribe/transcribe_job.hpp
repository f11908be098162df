// The body of `transcribe_source`: one registered source to timed segments and words with a
// model of the catalogue. The model is read from its file for each call and freed at its end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"
#include "transcribe/transcript.hpp"

namespace morvane::media {
class Source;
}

namespace morvane::transcribe {

// The text of a failure code of the recogniser.
std::string decode_failure_text(int code);

// Blocking pool. Progress "transcribe" (the recogniser's percentage) on `channel`; the cancelled
// set is asked before every layer and every token. The model file is checked against the
// catalogue's digest before it is loaded. Errors: "unknown_model", "model_missing",
// "bad model path", "model_checksum_mismatch: ...", "could not load the model: ...",
// "whisper state: ...", "cancelled", "transcription failed: ...".
Result<std::vector<TranscriptSegment>> transcribe_job(const media::Source& source,
                                                      const std::string& model_id,
                                                      const std::optional<std::string>& job_id,
                                                      const Channel& channel,
                                                      const std::shared_ptr<CancelledJobs>& cancelled);

}  // namespace morvane::transcribe
