// Plain WAV files (integer PCM of 8, 16, 24 or 32 bits, float of 32 or 64 bits) are converted
// straight from the file into the PCM file, in pieces on several threads, with the same
// arithmetic as the general path gives for them. Anything else in a RIFF file (compressed
// codecs, odd block alignments, RF64, a data chunk that declares no length, sample rates out of
// range) goes through the general path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "media/decode_internal.hpp"

namespace morvane::media::detail {
namespace {

constexpr uint64_t kPieceFrames = uint64_t{1} << 18;
constexpr uint64_t kPieceBytes = uint64_t{1} << 21;
constexpr unsigned kMaxThreads = 4;

enum class WavSample { U8, S16, S24, S32, F32, F64 };

struct WavLayout {
  WavSample kind;
  uint64_t channels;
  uint32_t rate;
  uint64_t block;       // bytes per frame
  uint64_t data_start;  // file offset of the first frame
  uint64_t frames;      // whole frames present in the file
};

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool read_exact(int fd, void* buf, size_t n, uint64_t at) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The layout of a plain WAV file, or nothing for anything the general path should read.
std::optional<WavLayout> wav_layout(int fd, uint64_t size) {
  unsigned char h[12];
  if (size < 44 || !read_exact(fd, h, 12, 0) || std::memcmp(h, "RIFF", 4) != 0 ||
      std::memcmp(h + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::optional<WavLayout> fmt;
  uint64_t pos = 12;
  while (pos + 8 <= size) {
    unsigned char c[8];
    if (!read_exact(fd, c, 8, pos)) return std::nullopt;
    const uint64_t len = le32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (fmt || len < 16 || pos + 8 + len > size) return std::nullopt;
      unsigned char f[40] = {};
      if (!read_exact(fd, f, static_cast<size_t>(std::min<uint64_t>(len, 40)), pos + 8))
        return std::nullopt;
      unsigned tag = le16(f);
      const unsigned channels = le16(f + 2);
      const uint32_t rate = le32(f + 4);
      const unsigned align = le16(f + 12);
      const unsigned bits = le16(f + 14);
      if (tag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: the real tag leads the sub-format GUID; all bits valid.
        static const unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (len < 40 || le16(f + 18) != bits || std::memcmp(f + 26, kGuidTail, 14) != 0)
          return std::nullopt;
        tag = le16(f + 24);
      }
      WavSample kind;
      if (tag == 1 && bits == 8) kind = WavSample::U8;
      else if (tag == 1 && bits == 16) kind = WavSample::S16;
      else if (tag == 1 && bits == 24) kind = WavSample::S24;
      else if (tag == 1 && bits == 32) kind = WavSample::S32;
      else if (tag == 3 && bits == 32) kind = WavSample::F32;
      else if (tag == 3 && bits == 64) kind = WavSample::F64;
      else return std::nullopt;
      if (channels == 0 || channels > 64 || align != channels * (bits / 8) ||
          rate < kMinSampleRate || rate > kMaxSampleRate)
        return std::nullopt;
      fmt = WavLayout{kind, channels, rate, align, 0, 0};
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!fmt || len == 0) return std::nullopt;
      // A data chunk longer than the file was cut short: what is there is read.
      const uint64_t have = std::min<uint64_t>(len, size - (pos + 8));
      fmt->data_start = pos + 8;
      fmt->frames = have / fmt->block;
      if (fmt->frames == 0) return std::nullopt;
      return fmt;
    }
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

// Converts `frames` frames at `in` into interleaved floats, as the general path does.
void convert(WavSample kind, const unsigned char* in, float* out, uint64_t samples) {
  switch (kind) {
    case WavSample::U8:
      for (uint64_t i = 0; i < samples; ++i) out[i] = (static_cast<float>(in[i]) - 128.0f) / 128.0f;
      break;
    case WavSample::S16:
      for (uint64_t i = 0; i < samples; ++i) {
        int16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
      }
      break;
    case WavSample::S24:
      // As 32-bit samples with the low byte clear.
      for (uint64_t i = 0; i < samples; ++i) {
        const unsigned char* p = in + 3 * i;
        auto v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 |
                                      uint32_t{p[2]} << 24);
        out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
    case WavSample::S32:
      for (uint64_t i = 0; i < samples; ++i) {
        int32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
    case WavSample::F32:
      std::memcpy(out, in, samples * sizeof(float));
      break;
    case WavSample::F64:
      for (uint64_t i = 0; i < samples; ++i) {
        double v;
        std::memcpy(&v, in + 8 * i, 8);
        out[i] = static_cast<float>(v);
      }
      break;
  }
}

}  // namespace

std::optional<Result<StreamInfo>> decode_wav_direct(const std::string& path, SampleSink& sink,
                                                    const DecodeControl& control) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  PcmScratchWriter* writer = sink.direct_writer();
  if (!writer) return std::nullopt;
  ParallelSplit split = parallel_split();
  // Converting is quick; past a few threads they only queue for the PCM file's write lock.
  split.threads = std::min(split.threads, kMaxThreads);
  auto fd_result = open_audio_file(path);
  if (!fd_result) return std::nullopt;  // the general path gives the error
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } file{*fd_result};
  struct stat sb;
  if (::fstat(file.fd, &sb) != 0) return std::nullopt;
  auto layout = wav_layout(file.fd, static_cast<uint64_t>(sb.st_size));
  if (!layout || layout->frames * layout->block < split.min_bytes) return std::nullopt;
  const WavLayout w = *layout;
  const uint64_t c = w.channels;

  report(control, 0.0f);
  if (!sink.take(w.frames * c)) return Result<StreamInfo>(StreamInfo{c, w.rate, 0});
  // Pieces small enough for a prompt cancellation, and enough of them for every thread.
  const uint64_t spread = (w.frames + uint64_t{split.threads} * split.segments_per_thread - 1) /
                          (uint64_t{split.threads} * split.segments_per_thread);
  // Whole overview buckets, so each piece folds its own into the overview while it is at hand.
  const uint64_t bucket = peak_bucket_frames(w.frames);
  const uint64_t piece =
      std::max<uint64_t>(1, std::min({kPieceFrames, kPieceBytes / w.block, spread}) / bucket) *
      bucket;
  const size_t count = static_cast<size_t>((w.frames + piece - 1) / piece);

  std::atomic<bool> stop{false}, short_read{false};
  SharedProgress progress(control, w.frames, stop);
  PeakOverview overview = empty_peak_overview(c);  // each piece stores its own buckets
  std::mutex error_mutex;
  std::optional<std::string> write_error;
  // Each thread's buffers, made once: fresh memory for every piece would cost as much as the
  // conversion itself.
  struct Buffers {
    std::vector<unsigned char> in;
    std::vector<float> out;
  };
  std::vector<Buffers> buffers(split.threads);
  auto work = [&](size_t i, unsigned t) {
    const uint64_t first = i * piece;
    const uint64_t n = std::min(piece, w.frames - first);
    std::vector<unsigned char>& in = buffers[t].in;
    std::vector<float>& out = buffers[t].out;
    try {
      in.resize(static_cast<size_t>(n * w.block));
      out.resize(static_cast<size_t>(n * c));
    } catch (const std::bad_alloc&) {
      short_read.store(true);  // the general path tries with less memory
      stop.store(true);
      return;
    }
    if (!read_exact(file.fd, in.data(), in.size(), w.data_start + first * w.block)) {
      short_read.store(true);  // the file changed under us; the general path reads what is there
      stop.store(true);
      return;
    }
    convert(w.kind, in.data(), out.data(), n * c);
    fold_peak_buckets(overview, out, c, w.frames, first);
    if (Status s = writer->write_at(first * c, out); !s) {
      stop.store(true);
      std::lock_guard lock(error_mutex);
      if (!write_error) write_error = s.error();
      return;
    }
    progress.advance(n);
  };
  bool finished = run_parallel(count, split.threads, work, progress);
  if (!finished) return Result<StreamInfo>(err(kCancelled));
  if (write_error) {
    sink.fail("scratch write failed: " + *write_error);
    return Result<StreamInfo>(StreamInfo{c, w.rate, 0});
  }
  if (short_read.load()) {
    sink.untake();
    if (Status s = writer->set_length(0); !s) {
      sink.fail("scratch write failed: " + s.error());
      return Result<StreamInfo>(StreamInfo{c, w.rate, 0});
    }
    return std::nullopt;
  }
  if (Status s = writer->set_length(w.frames * c); !s) {
    sink.fail("scratch write failed: " + s.error());
    return Result<StreamInfo>(StreamInfo{c, w.rate, 0});
  }
  count_split_decode();
  report(control, 100.0f);
  return Result<StreamInfo>(StreamInfo{c, w.rate, w.frames * c, std::move(overview)});
}

}  // namespace morvane::media::detail
