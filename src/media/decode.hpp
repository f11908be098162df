// Decoding an audio file into a source. FLAC files (by extension) go through libFLAC; everything
// else (WAV, AIFF, MP3, FLAC under other names, M4A with AAC or ALAC, raw AAC, Ogg or Matroska
// with Vorbis or Opus) through FFmpeg's demuxers and decoders, with Opus packets decoded by
// libopus. Samples stream straight into a PCM scratch file (written by a second thread) while the
// overview peaks are gathered in the same pass; the decoded file is held in memory only when no
// PCM file can be used. Long plain PCM or float WAV files are converted straight from the file,
// and long FLAC streams decoded in pieces cut at frame headers, on several threads; both give
// exactly the samples and errors of the one-thread paths.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"
#include "media/result_writers.hpp"
#include "media/source.hpp"

namespace morvane::media {

struct DecodedSource {
  SourcePtr source;
  PeakOverview overview;
};

// Where a decode reports progress ("decode" stage) and looks for its cancellation.
struct DecodeControl {
  const Channel* channel = nullptr;
  std::shared_ptr<CancelledJobs> cancelled;
  std::optional<std::string> job_id;
};

// A file whose header declares, or whose decoding turns out, more audio than a file of its size
// can hold in its format: refused, so that a few kilobytes cannot fill the scratch disk.
inline constexpr const char* kErrImplausibleLength = "err.implausibleLength";

// Worker thread; blocks on file I/O. Errors: "open failed: ", "unsupported_format: ",
// "no audio track found", "unknown sample rate", "no decoder: ", "read error: ",
// "decode error: ", "decoded zero audio frames", "cancelled", "scratch write failed: ",
// kErrImplausibleLength. No PCM file is left behind on any error.
Result<DecodedSource> decode_source(const std::string& path, const DecodeControl& control);

// A file's duration, channels and rate from its headers, without decoding. The duration equals
// what `decode_source` would decode for the same file. Errors as above, plus "unknown length"
// for a stream that declares no length (a FLAC header without a total gives 0 instead).
struct ProbeResult {
  double duration_sec = 0.0;
  uint64_t channels = 1;
  uint32_t sample_rate = 1;
};
Result<ProbeResult> probe_audio(const std::string& path);

}  // namespace morvane::media
