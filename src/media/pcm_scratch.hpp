// PCM scratch files: headerless native-endian f32 samples behind a memory-mapped source, kept in
// the per-user folder pcm_dir() (0700, owner checked). Files are named "src-<pid>-<n>.pcm" with
// one process-wide counter, created exclusively (O_EXCL|O_NOFOLLOW, 0600), and deleted when the
// source made from them is released, or at the next start by sweep_stale_pcm_files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

#include "app/result.hpp"
#include "media/source.hpp"

namespace morvane::media {

// A new, empty, exclusively created PCM file open for reading and writing.
struct PcmFile {
  int fd = -1;
  std::string path;
};
Result<PcmFile> create_pcm_file();

// Maps the whole file behind `fd` read-only and shared (an empty file maps one byte) and makes
// the source that owns the mapping and deletes `path` when released. Does not close `fd`.
Result<SourcePtr> map_pcm_file(int fd, std::string path, uint64_t channels, uint64_t frames,
                               uint32_t sample_rate);

// Streams decoded samples into one PCM file through a 256 KiB buffer. The file is deleted when
// the writer is destroyed before `finish` has handed it to a source.
class PcmScratchWriter {
 public:
  // Null when the folder or the file cannot be made; callers then decode into memory.
  static std::unique_ptr<PcmScratchWriter> create();
  ~PcmScratchWriter();
  PcmScratchWriter(const PcmScratchWriter&) = delete;
  PcmScratchWriter& operator=(const PcmScratchWriter&) = delete;

  // Appends samples. After the first failure nothing more is written and the failure's text is
  // answered again; "source writer already finished" once finished.
  Status push(std::span<const float> samples);
  // Writes out the buffer and maps the file: a Mapped source of `samples_written / channels`
  // frames. On failure the file is deleted.
  Result<SourcePtr> finish(uint64_t channels, uint32_t sample_rate);

  // For decoders that fill the file from several threads at once, before any `push`: writes
  // `samples` unbuffered at sample index `at`. Safe to call from several threads for disjoint
  // ranges; the first failure is kept as for `push`.
  Status write_at(uint64_t at, std::span<const float> samples);
  // Sets the length of a file filled by `write_at` (the file is cut or extended to it).
  Status set_length(uint64_t samples);

  const std::string& path() const { return path_; }
  uint64_t samples_written() const { return samples_written_; }

 private:
  PcmScratchWriter() = default;
  Status flush();
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<float[]> buf_;
  size_t buf_used_ = 0;  // in floats
  uint64_t samples_written_ = 0;
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::mutex failure_mutex_;  // for write_at
};

// How many bytes of decoded samples one decode may produce. Into the PCM folder: its free space
// less a reserve that keeps the disk usable for everything else; in memory (when no PCM file can
// be used): a third of the memory the system has available, as the samples are copied once more
// into the source. Decoding past the budget stops before the disk or memory is full.
uint64_t pcm_space_budget();
uint64_t memory_budget();
// Tests replace the system's figures (0 keeps them).
struct DecodeBudgets {
  uint64_t scratch = 0;
  uint64_t memory = 0;
};
void set_decode_budgets_for_testing(DecodeBudgets budgets);

// The memory the system can give a job without swapping (MemAvailable of /proc/meminfo), in
// bytes; tests may set it (0 gives the system's figure back).
uint64_t available_memory();
void set_available_memory_for_testing(uint64_t bytes);

// For a job that holds a whole range in memory, asked before it allocates: fails with
// "err.notEnoughMemory need=<GB> free=<GB>" (one decimal, 2^30 bytes) when `need` bytes are
// more than the memory available, so that the job is refused instead of the process killed.
Status check_memory(uint64_t need);

// What keeping `bytes` of samples aside for a later read costs in memory: nothing when the PCM
// folder has room for them (they go to a scratch file), else the bytes themselves.
uint64_t kept_copy_memory(uint64_t bytes);

// Room a whole-range job needs beside the samples it holds: filters, meters, FFT plans, the
// speech model and the allocator's slack.
inline constexpr uint64_t kJobWorkingBytes = uint64_t{96} << 20;

// What a job that holds a whole range in memory needs at its peak, for `check_memory`: `samples`
// 32-bit floats times the job's own working-copy factor (its copies and work buffers over the
// samples it is given, measured per job as the peak of anonymous memory), `kept` floats that go
// to a scratch file when the PCM folder has room and stay in memory otherwise (the result a
// command publishes, mastering's unlimited copy), and kJobWorkingBytes. Saturates instead of
// wrapping for absurd sizes.
uint64_t job_memory_need(uint64_t samples, double factor, uint64_t kept);

// Writes all of `bytes` to `fd`, continuing after short writes and retrying EINTR; a write of
// zero bytes is a failure.
Status write_all(int fd, const void* bytes, size_t length);

// Start-up clean-up of PCM files left by earlier processes: deletes every entry of `dir` whose
// name ends in ".pcm" and does not contain "-<pid>-". Folders are never removed; a missing,
// unreadable or foreign-owned folder changes nothing. Answers how many files were deleted.
size_t sweep_stale_pcm_files(const std::filesystem::path& dir, pid_t pid);

}  // namespace morvane::media
