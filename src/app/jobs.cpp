#include "app/jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/folders.hpp"
#include "app/json_write.hpp"
#include "app/panic.hpp"

namespace morvane {

std::string progress_message(float progress, std::string_view stage) {
  std::string s = "{\"progress\":";
  json::json_write_f32_or_null(s, progress);
  s += ",\"stage\":";
  json::append_string(s, stage);
  s += '}';
  return s;
}

bool emit_progress(const Channel& channel, float progress, std::string_view stage) {
  return channel.send(progress_message(progress, stage));
}

bool is_job_cancelled(const std::shared_ptr<CancelledJobs>& set,
                      const std::optional<std::string>& job_id) {
  if (!job_id || !set) return false;
  auto lk = set->lock();
  if (lk.poisoned()) return false;
  return lk->count(*job_id) != 0;
}

Status cancel_job(const std::shared_ptr<CancelledJobs>& set, const std::string& job_id) {
  auto lk = set->lock();
  if (lk.poisoned()) return err("cancel lock poisoned");
  lk->insert(job_id);
  return {};
}

void release_job(const std::optional<std::string>& id, const std::shared_ptr<CancelledJobs>& set) {
  if (!id || !set) return;
  auto lk = set->lock();
  if (lk.poisoned()) return;
  lk->erase(*id);
}

JobGuard::~JobGuard() { release_job(id_, set_); }

Status perf_log(std::string_view line) {
  if (line.size() > 2000) return err("perf line too long");
  MV_TRY(auto dir, app_data_dir());
  MV_TRY_STATUS(create_dirs(dir));
  std::string text = "[" + std::to_string(unix_seconds()) + "] ";
  text += line;
  text += '\n';
  std::string file = (dir / "perf.log").string();
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return err(os_error_text(e));
  if (static_cast<size_t>(n) != text.size()) return err("failed to write whole buffer");
  return {};
}

void register_app_commands(CommandTable& t) {
  t.add({"app_version", Mode::Main, [](Call&) -> Result<std::string> {
           return json::quote(kVersion);
         }});
  t.add({"cancel_job", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string id, c.args.text("jobId"));
           MV_TRY(auto app, c.state<AppState>());
           MV_TRY_STATUS(cancel_job(app->cancelled_jobs, id));
           return std::string("null");
         }});
  t.add({"perf_log", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string line, c.args.text("line"));
           MV_TRY_STATUS(perf_log(line));
           return std::string("null");
         }});
}

}  // namespace morvane
