// The export's file writers: interleaved stereo 32-bit float samples in, WAV (16-bit or 24-bit
// integer PCM, or 32-bit float), FLAC (16 or 24 bits) or M4A (AAC) out.
//
// Every file is written under a temporary name beside its target and renamed over it only when
// it is complete (`PendingFile`), so a failed or cancelled export leaves the earlier file as it
// was and no partial file behind. The writers take samples as they come; memory does not grow
// with the length.
//
// Sample conversions (the same in every path):
//   16-bit: round(clamp(x, -1, 1) x 32768 + d) clamped to [-32768, 32767], d the triangular
//           dither of the file's `Pcm16Dither`;
//   24-bit: round(clamp(x, -1, 1) x 8388608) clamped to [-8388608, 8388607], no dither;
//   float:  x unchanged.
// Rounding is half away from zero in 32-bit floats; a NaN or infinite sample counts as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace morvane::exporter {

// ---- Samples ----

// The dither generator of one 16-bit file (a 32-bit xorshift restarted for every file).
struct Pcm16Dither {
  uint32_t state = 0x12345678u;
  float next_uniform() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) / 4294967296.0f;
  }
  // u1 - u2: between -1 and +1 least significant bit.
  float next() {
    const float u1 = next_uniform();
    const float u2 = next_uniform();
    return u1 - u2;
  }
};

int16_t to_pcm16(float x, Pcm16Dither& dither);
int32_t to_pcm24(float x);
float to_float_sample(float x);
// Samples for the FLAC encoder: 16-bit (with dither) or 24-bit.
int32_t to_flac_sample(float x, uint16_t bits, Pcm16Dither& dither);

// ---- Files ----

// A file written under a hidden temporary name in the target's folder ("." + name + a unique
// suffix + ".part") and renamed over the target by `commit`. Dropped without a commit, the
// temporary file is removed and the target is untouched. A target that is a link is replaced at
// its real file (the link stays), and the new file keeps the permission bits of the one it
// replaces (app/replace_target.hpp).
class PendingFile {
 public:
  // The system's error text when the temporary file cannot be created (its errno also in
  // `os_error` when given).
  static Result<PendingFile> create(const std::filesystem::path& target, int* os_error = nullptr);
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  // Writes all bytes at the current position; the system's error text on failure.
  Status write(const void* data, size_t n);
  // The same, answering the errno of a failure (0: written).
  int write_errno(const void* data, size_t n);
  Status pwrite(const void* data, size_t n, uint64_t offset);
  // Syncs, closes and renames the file into place.
  Status commit();

  // Tests: the `nth` file created from now on (0: the next) fails every write that would take
  // it past `after` bytes with `error` (ENOSPC, EFBIG); a negative `nth` turns this off.
  static void fail_writes_for_testing(int nth, uint64_t after, int error);

 private:
  PendingFile(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void discard() noexcept;
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
  uint64_t written_ = 0;
  int fault_ = 0;  // the error a test made this file fail with past `fault_after_` bytes
  uint64_t fault_after_ = 0;
};

// Writes a whole text file through a PendingFile; the system's error text on failure.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// ---- Sinks ----

// One open export file. `write` takes interleaved stereo frames; `finish` completes the file
// and puts it in place. A sink dropped before that leaves nothing behind.
// A stretch of decoded frames [first, first + frames) and its true peak (linear).
struct PeakSpan {
  uint64_t first = 0;
  uint64_t frames = 0;
  double true_peak = 0.0;
};

// What a player reads from an encoded file, measured on the decoded samples: integrated
// loudness (LUFS), true peak as the EBU R 128 meter reads it and sample peak (linear), how
// many samples lie beyond full scale, and where the decoded true peak passes -1 dBTP (the
// exports' ceiling, `tp_limiter::kMinusOneDbfs`): the decoder's frames (1024 frames at most)
// whose true peak does, in order.
struct PlayedLevels {
  double lufs = -70.0;
  double true_peak = 0.0;
  double sample_peak = 0.0;
  uint64_t over_full_scale = 0;
  std::vector<PeakSpan> over_ceiling;
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual Status write(const float* stereo, size_t frames) = 0;
  // Completes the file under its temporary name; `commit` then puts it in place. A sink
  // completed but dropped without `commit` leaves nothing behind, so a job can decide after
  // reading a file back whether it replaces the user's file.
  virtual Status complete() = 0;
  virtual Status commit() = 0;
  Status finish() {
    MV_TRY_STATUS(complete());
    return commit();
  }
  // After `complete`, for a lossy sink opened to read its result back: the levels of the
  // decoded file. None for the others.
  virtual std::optional<PlayedLevels> played_levels() const { return std::nullopt; }
};

// A RIFF file's sizes are 32-bit: a WAV whose RIFF size would pass this is finished as RF64.
inline constexpr uint64_t kRiffLimit = 0xFFFFFFFFull;

// WAV, 2 channels: bits 16 (plain PCM format chunk), 24 (extensible, PCM) or 32 (extensible,
// IEEE float). Other depths: "bit depth not supported: {n}". Opening, writing and finishing fail
// with the system's error text.
Result<std::unique_ptr<AudioSink>> open_wav_sink(const std::filesystem::path& path, uint32_t rate,
                                                 uint16_t bits, uint64_t riff_limit = kRiffLimit);

// FLAC, 2 channels, 16 or 24 bits, fixed blocks of 4096 samples. Errors: "flac config: {}",
// "flac encode: {}", "flac write: {}", or the system's error text when the file cannot be
// written.
Result<std::unique_ptr<AudioSink>> open_flac_sink(const std::filesystem::path& path, uint32_t rate,
                                                  uint16_t bits);

// M4A (brand "M4A "), AAC at clamp(kbps, 64, 320) kbit/s, 2 channels. Errors keep the wording
// of the platform service they replace, with FFmpeg's error code: "err.aacPathParse" (no usable
// path), "AAC: ExtAudioFileCreateWithURL ({})" (file or container not created), "AAC: set
// ClientDataFormat ({})" (encoder refused the format), "AAC: ExtAudioFileWrite ({})". With
// `read_back`, every packet written is also decoded as a player decodes the file (the encoder's
// priming left out, as the file's edit list does) and measured: `played_levels`.
Result<std::unique_ptr<AudioSink>> open_aac_sink(const std::filesystem::path& path, uint32_t rate,
                                                 uint32_t kbps, bool read_back = false);

// The whole-buffer writer: `format` "WAV" (bit_depth 24, 32, else 16), "FLAC" (24 when
// bit_depth is 24, else 16), "M4A" or "AAC" (in pieces of 48000 frames); any letter case.
// Anything else: "format not supported: {}" with the upper-case format.
// With `played`, an M4A is read back and its decoded levels land there (left alone for the
// lossless formats).
Status write_audio_file(std::span<const float> stereo, uint32_t rate, std::string_view format,
                        uint16_t bit_depth, uint32_t kbps, const std::filesystem::path& path,
                        std::optional<PlayedLevels>* played = nullptr);

}  // namespace morvane::exporter
