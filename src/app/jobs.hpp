// Shared machinery of long commands: progress messages on the page's channel, the set of
// cancelled job ids, and the guard that forgets a job's id when the job ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace morvane {

// {"progress":<f32>,"stage":"<stage>"}
std::string progress_message(float progress, std::string_view stage);
// Sends one progress message; callers may ignore a failed send.
bool emit_progress(const Channel& channel, float progress, std::string_view stage);

// Decodes a `channel` argument (kept for symmetry with the page's naming).
inline Result<Channel> channel_from_arg(const Args& args, std::shared_ptr<Shell> shell,
                                        std::string_view key = "channel") {
  return args.channel(key, std::move(shell));
}

// True when `job_id` is in the set. No id, or a poisoned lock, answers false.
bool is_job_cancelled(const std::shared_ptr<CancelledJobs>& set,
                      const std::optional<std::string>& job_id);

// Inserts `job_id`; error "cancel lock poisoned" when the lock is poisoned.
Status cancel_job(const std::shared_ptr<CancelledJobs>& set, const std::string& job_id);

// Holds a job's id for the life of the job's task and removes it from the set at the end.
class JobGuard {
 public:
  JobGuard(std::optional<std::string> id, std::shared_ptr<CancelledJobs> set)
      : id_(std::move(id)), set_(std::move(set)) {}
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard();
  const std::optional<std::string>& id() const { return id_; }
  bool cancelled() const { return is_job_cancelled(set_, id_); }

 private:
  std::optional<std::string> id_;
  std::shared_ptr<CancelledJobs> set_;
};

// Removes the guard's id from the set (no id, or a poisoned lock: nothing).
void release_job(const std::optional<std::string>& id, const std::shared_ptr<CancelledJobs>& set);

// The text every job answers when it stops on a cancellation.
inline constexpr const char* kCancelled = "cancelled";

// Appends one line to "perf.log" in the data folder.
Status perf_log(std::string_view line);

// Registers app_version, cancel_job and perf_log.
void register_app_commands(CommandTable& table);

}  // namespace morvane
