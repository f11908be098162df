#include <sys/mman.h>

#include <cmath>
#include <utility>

#include "app/jobs.hpp"
#include "app/json_write.hpp"
#include "export/export.hpp"
#include "master/master.hpp"
#include "media/loudness.hpp"
#include "media/pcm_scratch.hpp"
#include "media/result_writers.hpp"
#include "media/source.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::master {
namespace {

struct MasterSongReq {
  std::string source_id;
  MasterSettings settings;
  std::optional<std::string> job_id;
};

Result<MasterSongReq> read_req(const json::Value& v) {
  MV_TRY(json::Fields f, json::Fields::of(v, "MasterSongReq"));
  MasterSongReq r;
  MV_TRY(r.source_id, f.text("sourceId"));
  MV_TRY(std::optional<float> target, f.opt_f32("targetLufs"));
  MV_TRY(std::optional<float> ceiling, f.opt_f32("ceilingDbtp"));
  MV_TRY(std::optional<float> strength, f.opt_f32("strength"));
  MV_TRY(r.job_id, f.opt_text("jobId"));
  r.settings.target_lufs = target.value_or(-14.0f);
  r.settings.ceiling_dbtp = ceiling.value_or(-1.0f);
  r.settings.strength = strength.value_or(0.7f);
  return r;
}

Result<std::string> master_song_cmd(Call& c) {
  MV_TRY(MasterSongReq req, c.args.record<MasterSongReq>("req", read_req));
  MV_TRY(Channel channel, channel_from_arg(c.args, c.ctx.shell));
  MV_TRY(auto app, c.state<AppState>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  media::SourcePtr source = registry->get_source(req.source_id);
  if (!source) return err("err.sourceNotFound");
  JobGuard guard(req.job_id, app->cancelled_jobs);
  Result<MasteredAudio> out =
      master_song_job(*source, req.settings, channel, req.job_id, app->cancelled_jobs);
  media::drop_source(source);
  if (!out.ok()) return std::move(out).take_error();
  MV_TRY(media::SourceInfo info,
         media::publish_result_source(*registry, "master-", out->samples.span(),
                                      static_cast<uint16_t>(out->channels), out->sample_rate));
  std::string answer = "{\"source\":";
  media::write_source_info(answer, info);
  answer += ",\"report\":";
  write_master_report(answer, out->report);
  answer += '}';
  return answer;
}

}  // namespace

void write_master_report(std::string& out, const MasterReport& r) {
  json::Writer w(std::move(out));
  w.begin_object();
  w.key("lufsBefore").f32(r.chain.lufs_before);
  w.key("lufsAfter").f32(r.lufs_after);
  w.key("truePeakBefore").f32(r.chain.true_peak_before);
  w.key("truePeakAfter").f32(r.true_peak_after);
  w.key("crestDb").f32(r.chain.crest_db);
  w.key("mudCutDb").f32(-r.chain.mud_cut);
  w.key("mudHz").f32(r.chain.mud_hz);
  w.key("deharshDb").f32(r.chain.deharsh_db);
  w.key("airLiftDb").f32(r.chain.air_lift_db);
  w.key("width").f32(r.chain.width);
  w.key("compEngaged").boolean(r.chain.comp_engaged);
  w.key("gainDb").f32(r.chain.gain_db);
  w.end_object();
  out = w.take();
}

SampleBuffer::SampleBuffer(size_t size) : size_(size) {
  if (size == 0) return;
  constexpr size_t kLargePage = size_t{2} << 20;
  const size_t bytes = (size * sizeof(float) + kLargePage - 1) / kLargePage * kLargePage;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; small pages work as well
    data_ = static_cast<float*>(p);
    mapped_ = bytes;
  } else {
    data_ = new float[size]();
  }
}

SampleBuffer::SampleBuffer(SampleBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      mapped_(std::exchange(o.mapped_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = std::exchange(o.mapped_, 0);
  }
  return *this;
}

SampleBuffer::~SampleBuffer() {
  release();
}

void SampleBuffer::release() noexcept {
  if (mapped_ != 0)
    ::munmap(data_, mapped_);
  else
    delete[] data_;
  data_ = nullptr;
  size_ = mapped_ = 0;
}

uint64_t chain_memory_need(uint64_t samples, bool new_buffer) {
  static_assert(kChainWorkingBytes == media::kJobWorkingBytes);
  return media::job_memory_need(new_buffer ? samples : 0, 1.0, samples);
}

Result<MasteredAudio> master_song_job(const media::Source& source, const MasterSettings& settings,
                                      const Channel& channel,
                                      const std::optional<std::string>& job_id,
                                      const std::shared_ptr<CancelledJobs>& cancelled) {
  MasteredAudio out;
  out.channels = static_cast<uint32_t>(std::max<uint64_t>(source.channels(), 1));
  out.sample_rate = source.sample_rate();
  const std::span<const float> in = source.samples();
  MV_TRY_STATUS(media::check_memory(chain_memory_need(in.size(), true)));
  out.samples = SampleBuffer(in.size());
  const std::span<float> samples = out.samples.span();
  auto progress = [&](float p) { emit_progress(channel, p, "master"); };
  MV_TRY(out.report.chain,
         master_chain(in, samples, out.channels, out.sample_rate, settings, progress,
                      [&] { return is_job_cancelled(cancelled, job_id); }));
  // The chain measured its result with the meter (the figures before stand for a buffer without
  // a whole frame).
  out.report.lufs_after = out.report.chain.lufs_after;
  out.report.true_peak_after = out.report.chain.true_peak_after;
  if (samples.size() < out.channels) return out;
  progress(99.5f);
  progress(100.0f);
  return out;
}

void register_commands(CommandTable& table) {
  table.add({"master_song", Mode::Job, master_song_cmd, "master task: "});
  // A mastered export runs this chain on the rendered range.
  exporter::install_master_chain(
      [](std::span<float> samples, uint32_t channels, uint32_t rate, float target_lufs,
         float ceiling_dbtp, float strength, float top_hz,
         const std::function<void(float)>& progress,
         const std::function<bool()>& cancelled) -> Result<exporter::ChainFigures> {
        MV_TRY(MasterMeasurements m,
               master_chain(samples, channels, rate, {target_lufs, ceiling_dbtp, strength, top_hz},
                            progress, cancelled));
        return exporter::ChainFigures{m.lufs_before, m.lufs_after, m.true_peak_after};
      });
}

}  // namespace morvane::master
