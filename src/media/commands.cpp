#include "media/commands.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "app/json_write.hpp"
#include "app/path_guard.hpp"
#include "media/decode.hpp"
#include "media/rate_convert.hpp"
#include "media/result_writers.hpp"
#include "media/source.hpp"

namespace morvane::media {
namespace {

Result<std::string> remove_source_cmd(Call& c) {
  MV_TRY(std::string id, c.args.text("id"));
  MV_TRY(auto registry, c.state<SourceRegistry>());
  (void)registry->remove_source(id);
  return std::string("null");
}

Result<std::string> retain_sources_cmd(Call& c) {
  MV_TRY(std::vector<std::string> ids, c.args.texts("ids"));
  MV_TRY(auto registry, c.state<SourceRegistry>());
  return std::to_string(registry->retain_sources(ids));
}

Result<std::string> file_status_cmd(Call& c) {
  MV_TRY(std::string path, c.args.text("path"));
  if (!validate_audio_path(path) && !validate_project_path(path)) {
    MV_TRY_STATUS(validate_session_path(path));
  }
  struct stat st;
  json::Writer w;
  w.begin_object();
  if (::stat(path.c_str(), &st) == 0) {
    w.key("exists").boolean(true);
    w.key("isFile").boolean(S_ISREG(st.st_mode));
    w.key("bytes").uinteger(static_cast<uint64_t>(st.st_size));
  } else if (errno == ENOENT) {
    w.key("exists").boolean(false);
    w.key("isFile").boolean(false);
    w.key("bytes").null();
  } else {
    return err(os_error_text(errno));
  }
  w.end_object();
  return w.take();
}

// The sources being converted to the mix's rate in the background, for the page's jobs:
// [{"id","sourceId","rate","progress"}], progress 0..1, sourceId null for a source no longer
// registered.
Result<std::string> rate_conversions_cmd(Call& c) {
  MV_TRY(auto registry, c.state<SourceRegistry>());
  const std::vector<RateConversion> running = rate_conversions();
  std::vector<std::optional<std::string>> ids(running.size());
  if (!running.empty()) {
    auto lock = registry->map().lock();
    if (lock.poisoned()) return err(kRegistryUnavailable);
    for (const auto& [id, source] : *lock)
      for (size_t k = 0; k < running.size(); ++k)
        if (source.get() == running[k].source && (!ids[k] || id < *ids[k])) ids[k] = id;
  }
  json::Writer w;
  w.begin_array();
  for (size_t k = 0; k < running.size(); ++k) {
    w.begin_object();
    w.key("id").uinteger(running[k].id);
    w.key("sourceId").opt_string(ids[k]);
    w.key("rate").uinteger(running[k].rate);
    w.key("progress").f32(running[k].progress);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// Decodes a file into a new registered source (a job on the blocking pool).
Result<std::string> import_audio_cmd(Call& c) {
  MV_TRY(std::string path, c.args.text("path"));
  MV_TRY(Channel channel, channel_from_arg(c.args, c.ctx.shell));
  MV_TRY(std::optional<std::string> job_id, c.args.opt_text("jobId"));
  MV_TRY(auto app, c.state<AppState>());
  MV_TRY(auto registry, c.state<SourceRegistry>());
  // Like every job, the import forgets its id when it ends, so the page can reuse it.
  JobGuard guard(job_id, app->cancelled_jobs);
  MV_TRY_STATUS(validate_audio_path(path));
  DecodeControl control{&channel, app->cancelled_jobs, job_id};
  MV_TRY(DecodedSource decoded, decode_source(path, control));
  std::string id = new_source_id();
  SourceInfo info = make_source_info(id, path, *decoded.source, std::move(decoded.overview));
  if (!registry->register_source(id, std::move(decoded.source))) return err(kRegistryUnavailable);
  return source_info_json(std::move(info));
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add({"remove_source", Mode::Main, remove_source_cmd});
  t.add({"retain_sources", Mode::Main, retain_sources_cmd});
  t.add({"file_status", Mode::Main, file_status_cmd});
  t.add({"import_audio", Mode::Job, import_audio_cmd, "import task failed: "});
  t.add({"rate_conversions", Mode::Main, rate_conversions_cmd});
  t.add({"cancel_rate_conversion", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(uint64_t id, c.args.integer("id", "u64"));
           return std::string(cancel_rate_conversion(id) ? "true" : "false");
         }});
}

}  // namespace morvane::media
