// Downloading a speech model: one GET streamed into "<file>.part", synced, then the SHA-256 of
// the file on disk checked against the catalogue and recorded beside the model before the file
// is renamed into place. One download per model runs at a time: a second request for the same
// model joins the running one. A body longer than the row's limit is refused. A failed or
// cancelled download leaves no part file, and never touches a model file already in place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace morvane::transcribe {

// Blocking pool. Progress "download-model" on `channel`: each chunk reports min(done / total,
// 0.999) x 100, or -1 without a length, and 100 once the file is in place. The cancelled set is
// tested before each chunk and while the transfer waits. Errors as the download's texts, and
// "err.modelTooLarge" for a body over `download_limit`.
Status download_model_job(const std::string& model_id, const std::optional<std::string>& job_id,
                          const Channel& channel, const std::shared_ptr<CancelledJobs>& cancelled);

}  // namespace morvane::transcribe
