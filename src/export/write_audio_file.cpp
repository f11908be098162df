/*
 * Turns a whole stereo buffer into one finished file by choosing a sink from the upper-cased
 * format and feeding it in pieces. An early error return drops the sink before its commit, so the
 * target stays as it was and `played` is not touched.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "export/writers.hpp"

namespace morvane::exporter {

Status write_audio_file(std::span<const float> stereo, uint32_t rate, std::string_view format,
                        uint16_t bit_depth, uint32_t kbps, const std::filesystem::path& path,
                        std::optional<PlayedLevels>* played) {
  std::string f(format);
  for (char& ch : f) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Result<std::unique_ptr<AudioSink>> sink = err("");
  if (f == "WAV")
    sink = open_wav_sink(path, rate, bit_depth == 24 || bit_depth == 32 ? bit_depth : 16);
  else if (f == "FLAC")
    sink = open_flac_sink(path, rate, bit_depth == 24 ? 24 : 16);
  else if (f == "M4A" || f == "AAC")
    sink = open_aac_sink(path, rate, kbps, played != nullptr);
  else
    return err("format not supported: " + f);
  if (!sink.ok()) return std::move(sink).take_error();
  constexpr size_t kPiece = 48000;
  const size_t frames = stereo.size() / 2;
  // `at` counts frames and the buffer holds two floats for each: 100000 frames go out as 48000,
  // 48000 and 4000.
  for (size_t at = 0; at < frames; at += kPiece)
    MV_TRY_STATUS((*sink)->write(stereo.data() + 2 * at, std::min(kPiece, frames - at)));
  MV_TRY_STATUS((*sink)->finish());
  if (played) *played = (*sink)->played_levels();
  return {};
}

}  // namespace morvane::exporter
