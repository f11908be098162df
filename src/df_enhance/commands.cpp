#include "app/jobs.hpp"
#include "df_enhance/df_enhance.hpp"
#include "media/result_writers.hpp"
#include "media/source.hpp"

namespace morvane::df_enhance {
namespace {

struct AiEnhanceReq {
  std::string source_id;
  float atten_lim_db = 100.0f;
  bool polish = true;
  std::optional<std::string> job_id;
};

Result<AiEnhanceReq> read_req(const json::Value& v) {
  MV_TRY(json::Fields f, json::Fields::of(v, "AiEnhanceReq"));
  AiEnhanceReq r;
  MV_TRY(r.source_id, f.text("sourceId"));
  MV_TRY(r.atten_lim_db, f.f32_or("attenLimDb", 100.0f));
  MV_TRY(r.polish, f.bool_or("polish", true));
  MV_TRY(r.job_id, f.opt_text("jobId"));
  return r;
}

Result<std::string> ai_enhance_cmd(Call& c) {
  MV_TRY(AiEnhanceReq req, c.args.record<AiEnhanceReq>("req", read_req));
  MV_TRY(Channel channel, channel_from_arg(c.args, c.ctx.shell));
  MV_TRY(auto app, c.state<AppState>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  media::SourcePtr source = registry->get_source(req.source_id);
  if (!source) return err("err.sourceNotFound");
  JobGuard guard(req.job_id, app->cancelled_jobs);
  Result<EnhancedAudio> out =
      ai_enhance_job(*source, req.atten_lim_db, req.polish, req.job_id, channel, app->cancelled_jobs);
  source.reset();
  if (!out.ok()) return std::move(out).take_error();
  MV_TRY(media::SourceInfo info,
         media::publish_result_source(*registry, "ai-", out->samples, 1, out->sample_rate));
  return media::source_info_json(std::move(info));
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"ai_enhance", Mode::Job, ai_enhance_cmd, "enhance task: "});
}

}  // namespace morvane::df_enhance
