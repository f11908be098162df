#include "transcribe/transcribe_job.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/jobs.hpp"
#include "app/utf8.hpp"
#include "dsp/resample.hpp"
#include "media/source.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_digest.hpp"
#include "transcribe/model_file.hpp"
#include "transcribe/recogniser.hpp"

namespace morvane::transcribe {
namespace {

constexpr const char* kContextFailure = "Failed to create a new whisper context.";

}  // namespace

std::string decode_failure_text(int code) {
  switch (code) {
    case -1:
      return "Failed to calculate the spectrogram for some reason.";
    case 7:
      return "Failed to run the encoder.";
    case 8:
      return "Failed to run the decoder.";
    default:
      return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

Result<std::vector<TranscriptSegment>> transcribe_job(const media::Source& source,
                                                      const std::string& model_id,
                                                      const std::optional<std::string>& job_id,
                                                      const Channel& channel,
                                                      const std::shared_ptr<CancelledJobs>& cancelled) {
  std::optional<SpeechModel> row = find_speech_model(model_id);
  if (!row) return err("unknown_model");
  if (!model_present(model_id)) return err("model_missing");
  Result<std::filesystem::path> path = model_path(*row);
  if (!path.ok()) return err("model_missing");

  std::vector<float> mono = dsp::mix_to_mono(source.samples(), static_cast<uint32_t>(std::max<uint64_t>(source.channels(), 1)));
  std::vector<float> signal = dsp::resample(mono, source.sample_rate(), 16000);
  mono = {};
  if (signal.empty()) return std::vector<TranscriptSegment>{};
  if (!is_valid_utf8(path->native())) return err("bad model path");
  // One descriptor from the check to the load: the file that is loaded is the file that was
  // checked, even when the name is replaced meanwhile.
  MV_TRY(int model_fd, open_model_file(*path));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_model{model_fd};
  MV_TRY_STATUS(verify_model_fd(*row, *path, model_fd, [&] { return is_job_cancelled(cancelled, job_id); }));

  Result<std::unique_ptr<WhisperModel>> model = load_model_fd(model_fd);
  if (!model.ok()) {
    std::fprintf(stderr, "[morvane] speech model: %s\n", model.error().c_str());
    return err(std::string("could not load the model: ") + kContextFailure);
  }
  Result<std::unique_ptr<WhisperState>> state = make_state(**model);
  if (!state.ok()) {
    std::fprintf(stderr, "[morvane] speech model: %s\n", state.error().c_str());
    return err(std::string("whisper state: ") + kContextFailure);
  }

  std::atomic<bool> aborted{false};
  FullParams params;
  params.language = row->language;
  params.progress = [&](int percent) { emit_progress(channel, static_cast<float>(percent), "transcribe"); };
  params.abort = [&] {
    if (!is_job_cancelled(cancelled, job_id)) return false;
    aborted = true;
    return true;
  };
  FullResult r = run_full(**model, **state, signal, params);
  if (aborted) return err(kCancelled);
  if (r.code != 0) return err("transcription failed: " + decode_failure_text(r.code));

  const WhisperModel& m = **model;
  std::vector<TranscriptSegment> out;
  for (const RawSegment& s : r.segments) {
    std::vector<WordToken> tokens;
    tokens.reserve(s.tokens.size());
    for (const TokenData& t : s.tokens) tokens.push_back({m.token_text(t.id), t.t0, t.t1});
    if (std::optional<TranscriptSegment> seg = make_segment(s.text, s.t0, s.t1, tokens))
      out.push_back(std::move(*seg));
  }
  return out;
}

}  // namespace morvane::transcribe
