#include "media/split.hpp"

#include <vector>

#include "app/folders.hpp"
#include "media/result_writers.hpp"

namespace morvane::media {
namespace {

Result<SplitSide> write_side(const Source& src, uint64_t channel, const char* side) {
  const uint64_t c = src.channels();
  const uint64_t frames = src.frames();
  auto all = src.samples();
  std::vector<float> mono(frames, 0.0f);
  for (uint64_t k = 0; k < frames && channel + k * c < all.size(); ++k) mono[k] = all[channel + k * c];
  std::string id = new_source_id();
  auto dir = sources_dir();
  if (!dir) return err(kAudioNotSaved);
  (void)create_dirs(*dir);  // a folder that cannot be made shows up as the write's failure
  auto path = unique_output_path(*dir, std::string("split-") + side + "-", id);
  MV_TRY_STATUS(write_result_audio(path, mono, 1, src.sample_rate()));
  PeakOverview overview = compute_peak_overview(mono, 1);
  SourcePtr source = write_pcm_scratch(mono, 1, src.sample_rate(), frames);
  SourceInfo info = make_source_info(std::move(id), path_text(path), *source, std::move(overview));
  return SplitSide{std::move(info), std::move(source)};
}

}  // namespace

Result<std::pair<SplitSide, SplitSide>> split_stereo(const Source& source) {
  MV_TRY(SplitSide left, write_side(source, 0, "left"));
  // On failure here the left side's source is released with `left` (its PCM file goes); its
  // WAV file stays in the sources folder.
  MV_TRY(SplitSide right, write_side(source, 1, "right"));
  return std::make_pair(std::move(left), std::move(right));
}

}  // namespace morvane::media
