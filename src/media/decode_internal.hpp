// Shared pieces of the two decoders: where samples go and how progress is reported.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "media/decode.hpp"
#include "media/pcm_scratch.hpp"
#include "media/peak_accumulator.hpp"

namespace morvane::media::detail {

// The blocks of a SampleSink and the threads that write them. Fuzzing uses small ones, so that
// an input that decodes to little costs little; a default SinkShape restores the normal ones.
struct SinkShape {
  size_t block_samples = size_t{1} << 19;  // 2 MiB of floats
  size_t blocks = 8;
  unsigned writers = 3;  // writes into the page cache of one file scale with a few threads
};
void set_sink_shape_for_testing(SinkShape shape);

// The destination of decoded samples: a PCM scratch writer with the streaming peaks, or a
// vector in memory. Either takes at most `limit` samples (the decode budget) and at most what the
// decoder says the file can plausibly hold; past either, and on the first failed write, it
// refuses everything and keeps the failure as the import's error text.
// Into a PCM file the samples are copied into large blocks that a few writing threads write out,
// each at its place in the file, while one more thread folds them into the peaks in order, so
// the decoding thread never waits on the file system unless all the blocks are full. A stream
// shorter than one block is written and folded into the peaks at `drain`, on the calling thread.
// `drain` waits for the writes and must come before `failure` and `peaks`.
class SampleSink {
 public:
  SampleSink(PcmScratchWriter* writer, uint64_t limit);
  SampleSink(std::vector<float>* memory, uint64_t limit);
  ~SampleSink();
  SampleSink(const SampleSink&) = delete;
  SampleSink& operator=(const SampleSink&) = delete;

  // Whole interleaved frames of `channels` channels (always the same count for one stream).
  // False once the sink has failed; decoding should stop.
  bool push(std::span<const float> samples, uint64_t channels);
  // The most samples the file can hold in its format (`plausible_samples` and the decoders'
  // own bounds); more is refused with kErrImplausibleLength. Set before the first sample.
  void set_plausible_limit(uint64_t samples) { plausible_ = samples; }
  // The stream's header says how many samples are coming: false (and the sink failed) when they
  // cannot fit, so nothing is decoded for nothing.
  bool expect(uint64_t samples);
  // Decoding straight into the sink: room for `samples` samples (whole frames) to be filled and
  // then handed over with `commit` (as many or fewer, before anything else is pushed). Empty
  // when the sink has no such room (in memory, failed, or more than a block); then `push`.
  std::span<float> prepare(size_t samples, uint64_t channels);
  bool commit(size_t samples);
  // Waits until every pushed sample is written (or the writes failed).
  void drain();

  // For decoders that write the PCM file themselves from several threads (PcmScratchWriter::
  // write_at): the writer, while nothing has been pushed, and never for a sink in memory. Such a
  // decoder first takes its whole length from the budget with `take`, and its peaks are computed
  // from the finished file (`peaks` stays empty).
  PcmScratchWriter* direct_writer() const { return taken_ == 0 ? writer_ : nullptr; }
  bool take(uint64_t samples);
  // Gives back what `take` took, before the decoder falls back to pushing.
  void untake() { taken_ = 0; }
  // Records a failure of a direct write as the import's error text.
  void fail(std::string why) { failure_ = std::move(why); }

  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<PeakAccumulator>& peaks() const { return peaks_; }

 private:
  bool refuse();
  bool room_for(uint64_t samples);  // within the budget and the plausible length, else refuses
  void start(uint64_t channels);
  bool take_block();
  bool queue_filling();  // hands the block being filled to the writing and folding threads
  void enqueue_filling();  // queues the block being filled for them (threads running)
  void write_loop();
  void fold_loop();
  void release(size_t block);  // under `mutex_`
  void stop_threads();
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  PcmScratchWriter* writer_ = nullptr;
  std::vector<float>* memory_ = nullptr;
  SinkShape shape_;
  uint64_t limit_ = 0;
  uint64_t plausible_ = UINT64_MAX;
  uint64_t taken_ = 0;
  std::optional<PeakAccumulator> peaks_;
  std::optional<std::string> failure_;
  std::optional<std::string> write_failure_;  // the writing thread's, under `mutex_`

  // The blocks: `filling_` is the decoding thread's; full ones queue for the writing threads and
  // for the folding one, and are free again when both are done with them.
  struct Block {
    std::unique_ptr<float[]> data;
    size_t used = 0;
    uint64_t at = 0;  // the sample index in the file
    int pending = 0;  // the write and the fold still to do
  };
  std::vector<Block> blocks_;
  std::vector<size_t> free_, full_, to_fold_;
  std::optional<size_t> filling_;
  size_t block_samples_ = 0;  // whole frames of the stream's channel count
  uint64_t queued_ = 0;       // samples handed to the writing threads
  uint64_t channels_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
  bool started_ = false;
  bool drained_ = false;
  std::atomic<bool> failed_{false};
};

// How many threads a decode may keep busy at once.
unsigned decode_threads();

// Decoders that split a file among threads do so for files of at least `min_bytes` of audio
// data, into about `segments_per_thread` pieces per thread (for load balance).
struct ParallelSplit {
  uint64_t min_bytes = uint64_t{8} << 20;
  unsigned segments_per_thread = 3;
  unsigned threads = 0;  // 0: decode_threads()
};
ParallelSplit parallel_split();
// Tests split small files into many pieces; a default ParallelSplit restores the normal one.
void set_parallel_split_for_testing(ParallelSplit split);

// How many decodes so far took the path on several threads to its end (for tests).
uint64_t split_decodes();
void count_split_decode();

// The progress of a decode that runs on several threads: each thread adds the frames it has
// done, and one at a time reports the share done (at most every 48000 frames, as the decoders on
// one thread do) and looks for the job's cancellation, which sets `stop` for every thread.
class SharedProgress {
 public:
  SharedProgress(const DecodeControl& control, uint64_t total, std::atomic<bool>& stop)
      : control_(control), total_(total), stop_(stop) {}
  void advance(uint64_t frames);
  // The job was cancelled (also when that is asked for only after the last piece).
  bool cancelled();
  std::atomic<bool>& stop() { return stop_; }

 private:
  const DecodeControl& control_;
  uint64_t total_;
  std::atomic<bool>& stop_;
  std::mutex mutex_;
  uint64_t done_ = 0;
  uint64_t reported_ = 0;
  bool cancelled_ = false;
};

// Runs `work(i, t)` for i in [0, count) on up to `threads` threads, the calling one among them;
// `t` < `threads` tells which thread, for buffers of its own. `work` must return soon after
// `progress`'s stop is set. False when the job was cancelled.
bool run_parallel(size_t count, unsigned threads,
                  const std::function<void(size_t, unsigned)>& work, SharedProgress& progress);

// Sample rates an import accepts; anything else is a damaged or hostile header.
inline constexpr uint32_t kMinSampleRate = 1000;
inline constexpr uint32_t kMaxSampleRate = 768000;
Status check_sample_rate(int64_t rate);

struct StreamInfo {
  uint64_t channels = 1;
  uint32_t sample_rate = 0;
  uint64_t samples = 0;  // pushed to the sink
  // The overview, from decoders that wrote the PCM file themselves and gathered it on the way.
  std::optional<PeakOverview> overview;
};

inline void report(const DecodeControl& c, float progress) {
  if (c.channel) (void)emit_progress(*c.channel, progress, "decode");
}
inline bool cancelled(const DecodeControl& c) { return is_job_cancelled(c.cancelled, c.job_id); }

// Opens an existing regular file for reading without ever blocking on a FIFO or device; the
// error is the bare reason, which each decoder prefixes with its own text.
Result<int> open_audio_file(const std::string& path);

// A file's stream parameters from its headers alone. `frames` is the declared length after
// gapless trimming; nullopt when the container declares none.
struct ProbeInfo {
  uint64_t channels = 1;
  uint32_t sample_rate = 1;
  std::optional<uint64_t> frames;
};

// The most samples (all channels) a FLAC stream in a file of `file_bytes` bytes can decode to
// (see decode_flac.cpp for why).
uint64_t flac_plausible_samples(uint64_t file_bytes, uint64_t channels, unsigned bits,
                                unsigned max_block);

Result<ProbeInfo> probe_flac_stream(const std::string& path);
Result<ProbeInfo> probe_general_stream(const std::string& path);

Result<StreamInfo> decode_flac_stream(const std::string& path, SampleSink& sink,
                                      const DecodeControl& control);
// A plain PCM or float WAV converted straight into the sink's PCM file; nothing when the file
// is not one (or is too short to be worth it), for the general path to read.
std::optional<Result<StreamInfo>> decode_wav_direct(const std::string& path, SampleSink& sink,
                                                    const DecodeControl& control);
Result<StreamInfo> decode_general_stream(const std::string& path, const std::string& extension,
                                         SampleSink& sink, const DecodeControl& control);

}  // namespace morvane::media::detail
