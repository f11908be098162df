// The FLAC path: libFLAC's stream decoder, integer samples scaled by 2^-(bits - 1), converted in
// chunks of 8192 frames.
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <cerrno>
#include <cmath>
#include <memory>
#include <cstdio>
#include <unistd.h>

#include "app/folders.hpp"
#include "media/decode_internal.hpp"

namespace morvane::media::detail {
namespace {

constexpr uint64_t kChunkFrames = 8192;
constexpr uint64_t kReportFrames = 48000;

struct FlacState {
  SampleSink* sink;
  const DecodeControl* control;
  bool have_info = false;
  uint64_t channels = 1;
  uint32_t rate = 0;
  uint64_t total_frames = 0;  // 0 when the header does not say
  unsigned bits = 16;
  unsigned max_block = 0;  // STREAMINFO's largest block; 0 when the header does not say
  uint64_t file_bytes = UINT64_MAX / 8;  // until the file says
  float scale = 1.0f;
  std::vector<float> chunk;
  uint64_t decoded_frames = 0;
  uint64_t since_report = 0;
  uint64_t samples = 0;
  std::optional<std::string> error;
  bool stop = false;  // cancelled or the sink refused

  bool flush_chunk() {
    if (chunk.empty()) return true;
    bool ok = sink->push(chunk, channels);
    samples += chunk.size();
    uint64_t frames = chunk.size() / channels;
    chunk.clear();
    if (!ok) return false;
    decoded_frames += frames;
    since_report += frames;
    if (since_report >= kReportFrames) {
      since_report = 0;
      // Without a total in the header the share done is unknown, but the job still stops on a
      // cancellation.
      float p = total_frames > 0
                    ? 100.0f * std::min(1.0f, static_cast<float>(decoded_frames) /
                                                  static_cast<float>(total_frames))
                    : -1.0f;
      report(*control, p);
      if (cancelled(*control)) {
        error = kCancelled;
        return false;
      }
    }
    return true;
  }
};

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto* st = static_cast<FlacState*>(data);
  if (!st->have_info || frame->header.channels != st->channels) {
    st->error = "decode error: frame does not match the stream header";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint64_t c = st->channels;
  const uint32_t n = frame->header.blocksize;
  const float scale = st->scale;
  for (uint32_t i = 0; i < n;) {
    size_t room = static_cast<size_t>(kChunkFrames - st->chunk.size() / c);
    uint32_t run = std::min<uint32_t>(n - i, static_cast<uint32_t>(room));
    size_t at = st->chunk.size();
    st->chunk.resize(at + size_t{run} * c);
    float* out = st->chunk.data() + at;
    if (c == 2) {
      const FLAC__int32* l = buffer[0] + i;
      const FLAC__int32* r = buffer[1] + i;
      for (uint32_t k = 0; k < run; ++k) {
        out[2 * k] = static_cast<float>(l[k]) * scale;
        out[2 * k + 1] = static_cast<float>(r[k]) * scale;
      }
    } else {
      for (uint64_t ch = 0; ch < c; ++ch) {
        const FLAC__int32* in = buffer[ch] + i;
        for (uint32_t k = 0; k < run; ++k) out[k * c + ch] = static_cast<float>(in[k]) * scale;
      }
    }
    i += run;
    if (st->chunk.size() == kChunkFrames * c && !st->flush_chunk()) {
      st->stop = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* st = static_cast<FlacState*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& si = m->data.stream_info;
  st->have_info = true;
  st->channels = si.channels == 0 ? 1 : si.channels;
  st->rate = si.sample_rate;
  st->total_frames = si.total_samples;
  unsigned bits = si.bits_per_sample == 0 ? 1 : si.bits_per_sample;
  st->bits = bits;
  st->max_block = si.max_blocksize;
  int s = bits > 1 ? static_cast<int>(bits) - 1 : 1;
  st->scale = std::ldexp(1.0f, -s);
  st->chunk.reserve(kChunkFrames * st->channels);
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* st = static_cast<FlacState*>(data);
  if (!st->error) st->error = FLAC__StreamDecoderErrorStatusString[status];
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

using FlacDecoder = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// Opens the file and reads up to the end of its metadata, filling `st`'s stream header.
Result<FlacDecoder> open_flac(const std::string& path, FlacState& st) {
  auto fd = open_audio_file(path);
  if (!fd) return err("unsupported_format: " + fd.error());
  struct stat sb;
  if (::fstat(*fd, &sb) == 0) st.file_bytes = static_cast<uint64_t>(sb.st_size);
  FILE* file = ::fdopen(*fd, "rb");
  if (!file) {
    int e = errno;
    ::close(*fd);
    return err("unsupported_format: " + os_error_text(e));
  }
  FlacDecoder dec(FLAC__stream_decoder_new());
  if (!dec) {
    std::fclose(file);
    return err("unsupported_format: out of memory");
  }
  // The decoder owns `file` from here and closes it on finish or delete.
  auto init = FLAC__stream_decoder_init_FILE(dec.get(), file, on_write, on_metadata, on_error, &st);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return err(std::string("unsupported_format: ") + FLAC__StreamDecoderInitStatusString[init]);
  bool ok = FLAC__stream_decoder_process_until_end_of_metadata(dec.get());
  if (!ok || !st.have_info) {
    std::string why = st.error ? *st.error : "no FLAC stream header";
    return err("unsupported_format: " + why);
  }
  if (st.error) return err("unsupported_format: " + *st.error);
  return dec;
}


// ---- Decoding on several threads ----
//
// FLAC frames decode independently, so the audio is cut at frame headers into pieces that
// decoders of their own turn into samples at once, each written straight to its place in the PCM
// file. Every piece's decoder sees the file's own STREAMINFO and then the piece's frames. The
// pieces must join up exactly: each frame's first sample follows the frame before, the first
// piece starts at sample 0 and each next piece where the one before ended. Anything else (a
// damaged frame, a cut that fell on bytes that only looked like a frame header, a stream longer
// than its header says) and the file is decoded again on one thread, which gives the same samples
// and the same errors as it always has.

constexpr size_t kPieceBufferFrames = 16384;
constexpr size_t kHeaderScanBytes = size_t{1} << 20;

// The fields of a frame header that stay the same through a stream, to tell real frame headers
// from bytes that only look like one.
struct FrameKey {
  uint8_t blocking = 0;     // the variable block size bit
  uint8_t rate_code = 0;
  uint8_t size_code = 0;    // sample size code
  unsigned channels = 0;
};

uint8_t crc8(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = table[crc ^ p[i]];
  return crc;
}

unsigned channels_of(unsigned assignment) {
  if (assignment < 8) return assignment + 1;
  return assignment <= 10 ? 2 : 0;
}

// The key of a well-formed frame header at `p` (with its CRC-8 right), or nothing.
std::optional<FrameKey> frame_header_at(const uint8_t* p, size_t avail) {
  if (avail < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
  FrameKey k;
  k.blocking = p[1] & 1;
  unsigned block_code = p[2] >> 4;
  k.rate_code = p[2] & 0x0F;
  k.channels = channels_of(p[3] >> 4);
  k.size_code = (p[3] >> 1) & 7;
  if (block_code == 0 || k.rate_code == 15 || k.channels == 0 || (p[3] & 1) != 0)
    return std::nullopt;
  // The UTF-8 coded frame or sample number.
  size_t at = 4;
  unsigned lead = p[at];
  unsigned more = 0;
  if (lead < 0x80) more = 0;
  else if ((lead & 0xE0) == 0xC0) more = 1;
  else if ((lead & 0xF0) == 0xE0) more = 2;
  else if ((lead & 0xF8) == 0xF0) more = 3;
  else if ((lead & 0xFC) == 0xF8) more = 4;
  else if ((lead & 0xFE) == 0xFC) more = 5;
  else if (lead == 0xFE) more = 6;
  else return std::nullopt;
  ++at;
  for (unsigned i = 0; i < more; ++i, ++at)
    if (at >= avail || (p[at] & 0xC0) != 0x80) return std::nullopt;
  if (block_code == 6) at += 1;
  if (block_code == 7) at += 2;
  if (k.rate_code == 12) at += 1;
  if (k.rate_code == 13 || k.rate_code == 14) at += 2;
  if (at >= avail || crc8(p, at) != p[at]) return std::nullopt;
  return k;
}

bool same_stream(const FrameKey& a, const FrameKey& b) {
  return a.blocking == b.blocking && a.rate_code == b.rate_code && a.size_code == b.size_code &&
         a.channels == b.channels;
}

// The offset of the first frame header of the stream's kind at or after `from` (within
// kHeaderScanBytes), or nothing.
std::optional<uint64_t> next_frame_header(int fd, uint64_t from, uint64_t end, const FrameKey& key,
                                          std::vector<uint8_t>& buf) {
  buf.resize(kHeaderScanBytes);
  ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(from));
  if (n <= 0) return std::nullopt;
  size_t len = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), end - from));
  for (size_t i = 0; i + 1 < len; ++i) {
    if (buf[i] != 0xFF) continue;
    auto k = frame_header_at(buf.data() + i, len - i);
    if (k && same_stream(*k, key)) return from + i;
  }
  return std::nullopt;
}

struct Piece {
  uint64_t begin = 0, end = 0;  // bytes of the file
  std::optional<uint64_t> first;  // the first sample of the piece
  uint64_t next = 0;             // the sample after its last
  bool ok = false;
};

struct PieceState {
  int fd;
  const std::vector<uint8_t>* prefix;  // "fLaC" and the STREAMINFO block
  Piece* piece;
  uint64_t pos;        // of the file, or of the prefix while `in_prefix`
  bool in_prefix = true;
  uint64_t channels;
  uint64_t total_frames;
  float scale;
  PcmScratchWriter* writer;
  std::atomic<bool>* stop;
  SharedProgress* progress;
  std::vector<float> buf;
  uint64_t buf_first = 0;  // the sample index of buf[0] / channels
  bool bad = false;
  std::optional<std::string> write_error;

  bool flush() {
    if (buf.empty()) return true;
    Status s = writer->write_at(buf_first * channels, buf);
    progress->advance(buf.size() / channels);
    buf_first += buf.size() / channels;
    buf.clear();
    if (!s) write_error = s.error();
    return static_cast<bool>(s);
  }
};

FLAC__StreamDecoderReadStatus piece_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                         size_t* bytes, void* data) {
  auto* st = static_cast<PieceState*>(data);
  if (st->in_prefix) {
    size_t n = std::min(*bytes, st->prefix->size() - static_cast<size_t>(st->pos));
    std::memcpy(buffer, st->prefix->data() + st->pos, n);
    st->pos += n;
    if (st->pos == st->prefix->size()) {
      st->in_prefix = false;
      st->pos = st->piece->begin;
    }
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(*bytes, st->piece->end - st->pos));
  if (want == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  for (;;) {
    ssize_t n = ::pread(st->fd, buffer, want, static_cast<off_t>(st->pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st->bad = true;  // a read error or a file cut short meanwhile: the serial decode says which
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    st->pos += static_cast<uint64_t>(n);
    *bytes = static_cast<size_t>(n);
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
}

FLAC__StreamDecoderWriteStatus piece_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                           const FLAC__int32* const buffer[], void* data) {
  auto* st = static_cast<PieceState*>(data);
  Piece& pc = *st->piece;
  const uint32_t n = frame->header.blocksize;
  if (st->stop->load() || st->bad || frame->header.channels != st->channels ||
      frame->header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const uint64_t at = frame->header.number.sample_number;
  if (pc.first ? at != pc.next : false) {
    st->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (at > st->total_frames || n > st->total_frames - at) {
    st->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (!pc.first) {
    pc.first = at;
    st->buf_first = at;
  }
  pc.next = at + n;
  const uint64_t c = st->channels;
  const float scale = st->scale;
  for (uint32_t i = 0; i < n;) {
    size_t room = kPieceBufferFrames - st->buf.size() / c;
    uint32_t run = std::min<uint32_t>(n - i, static_cast<uint32_t>(room));
    size_t from = st->buf.size();
    st->buf.resize(from + size_t{run} * c);
    float* out = st->buf.data() + from;
    for (uint64_t ch = 0; ch < c; ++ch) {
      const FLAC__int32* in = buffer[ch] + i;
      for (uint32_t k = 0; k < run; ++k) out[k * c + ch] = static_cast<float>(in[k]) * scale;
    }
    i += run;
    if (st->buf.size() == kPieceBufferFrames * c && !st->flush()) {
      st->stop->store(true);
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void piece_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}

void piece_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<PieceState*>(data)->bad = true;
}

// Decodes the stream on several threads straight into the sink's PCM file. Nothing when it could
// not (too short a file, no cut points, pieces that do not join up); the file is then empty again
// and the caller decodes it on one thread.
std::optional<Result<StreamInfo>> decode_flac_parallel(const std::string& path,
                                                       FLAC__StreamDecoder* dec, FlacState& st,
                                                       SampleSink& sink,
                                                       const DecodeControl& control) {
  PcmScratchWriter* writer = sink.direct_writer();
  const ParallelSplit split = parallel_split();
  if (!writer || st.total_frames == 0 || split.threads < 2) return std::nullopt;
  FLAC__uint64 audio_start = 0;
  if (!FLAC__stream_decoder_get_decode_position(dec, &audio_start)) return std::nullopt;

  auto fd_result = open_audio_file(path);
  if (!fd_result) return std::nullopt;
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } file{*fd_result};
  struct stat sb;
  if (::fstat(file.fd, &sb) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  if (audio_start >= size || size - audio_start < split.min_bytes) return std::nullopt;

  // "fLaC" and the STREAMINFO block (always the first), marked as the last metadata block.
  std::vector<uint8_t> prefix(42);
  if (::pread(file.fd, prefix.data(), prefix.size(), 0) != static_cast<ssize_t>(prefix.size()) ||
      std::memcmp(prefix.data(), "fLaC", 4) != 0 || (prefix[4] & 0x7F) != 0 || prefix[5] != 0 ||
      prefix[6] != 0 || prefix[7] != 34)
    return std::nullopt;
  prefix[4] = 0x80;

  std::vector<uint8_t> scan;
  uint8_t head[32];
  ssize_t hn = ::pread(file.fd, head, sizeof head, static_cast<off_t>(audio_start));
  if (hn <= 0) return std::nullopt;
  auto key = frame_header_at(head, static_cast<size_t>(hn));
  if (!key || key->channels != st.channels) return std::nullopt;

  const uint64_t audio = size - audio_start;
  const size_t want = std::max<size_t>(
      1, std::min<uint64_t>(uint64_t{split.threads} * split.segments_per_thread,
                            audio / std::max<uint64_t>(split.min_bytes / 8, 1)));
  std::vector<Piece> pieces;
  uint64_t begin = audio_start;
  for (size_t i = 1; i < want; ++i) {
    uint64_t target = audio_start + audio * i / want;
    if (target <= begin) continue;
    auto at = next_frame_header(file.fd, target, size, *key, scan);
    if (!at || *at <= begin) continue;
    pieces.push_back(Piece{begin, *at});
    begin = *at;
  }
  pieces.push_back(Piece{begin, size});
  if (pieces.size() < 2) return std::nullopt;

  if (!sink.take(st.total_frames * st.channels)) return Result<StreamInfo>(StreamInfo{st.channels, st.rate, 0});
  std::atomic<bool> stop{false};
  SharedProgress progress(control, st.total_frames, stop);
  std::mutex error_mutex;
  std::optional<std::string> write_error;
  auto work = [&](size_t i, unsigned) {
    FlacDecoder d(FLAC__stream_decoder_new());
    if (!d) return;
    PieceState ps{file.fd, &prefix, &pieces[i], 0, true, st.channels, st.total_frames, st.scale,
                  writer, &stop, &progress, {}, 0, false, std::nullopt};
    ps.buf.reserve(kPieceBufferFrames * st.channels);
    if (FLAC__stream_decoder_init_stream(d.get(), piece_read, nullptr, nullptr, nullptr, nullptr,
                                         piece_write, piece_metadata, piece_error,
                                         &ps) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return;
    bool ok = FLAC__stream_decoder_process_until_end_of_stream(d.get());
    ok = ok && !ps.bad && !stop.load() &&
         FLAC__stream_decoder_get_state(d.get()) == FLAC__STREAM_DECODER_END_OF_STREAM &&
         ps.flush();
    if (ps.write_error) {
      stop.store(true);
      std::lock_guard lock(error_mutex);
      if (!write_error) write_error = ps.write_error;
    }
    pieces[i].ok = ok && pieces[i].first.has_value();
  };
  bool finished = run_parallel(pieces.size(), split.threads, work, progress);
  if (!finished) return Result<StreamInfo>(err(kCancelled));
  if (write_error) {
    sink.fail("scratch write failed: " + *write_error);
    return Result<StreamInfo>(StreamInfo{st.channels, st.rate, 0});
  }
  bool joined = pieces.front().first == 0u;
  for (size_t i = 0; joined && i < pieces.size(); ++i)
    joined = pieces[i].ok && (i == 0 || pieces[i].first == pieces[i - 1].next);
  if (!joined) {
    sink.untake();
    if (Status s = writer->set_length(0); !s) {
      sink.fail("scratch write failed: " + s.error());
      return Result<StreamInfo>(StreamInfo{st.channels, st.rate, 0});
    }
    return std::nullopt;
  }
  const uint64_t frames = pieces.back().next;
  if (Status s = writer->set_length(frames * st.channels); !s) {
    sink.fail("scratch write failed: " + s.error());
    return Result<StreamInfo>(StreamInfo{st.channels, st.rate, 0});
  }
  count_split_decode();
  report(control, 100.0f);
  return Result<StreamInfo>(StreamInfo{st.channels, st.rate, frames * st.channels});
}

}  // namespace

// FLAC packs digital silence very tightly: a frame of it is a frame header (6 bytes at the
// least, when the block size and sample rate come from their codes), one constant subframe per
// channel (an 8-bit subframe header and one sample of `bits` bits) and a 16-bit CRC, for a whole
// block of every channel. The bound is that frame at the largest block the stream declares in
// its STREAMINFO, and never more than the largest block the streamable subset allows (16384),
// counted over the whole file, metadata included. A frame larger than the declared largest block
// is not a valid stream, so a file of such frames is refused once it passes the bound.
//
// What encoders really write stays well inside it. Ten minutes of stereo 16-bit digital silence
// at 48 kHz (57.6 million samples): flac 1.4.2 with its defaults (or -8) makes 119,702 bytes,
// 481 samples a byte (blocks of 4096, bound 585 a byte); FFmpeg 5.1's encoder 106,112 bytes, 543
// a byte (blocks of 4608, bound 658); flac --lax -b 16384 --no-padding, the densest subset
// stream, 27,414 bytes, 2,101 a byte; the bound for that stream is 2,341 a byte. Only streams of
// non-subset blocks that are nothing but silence exceed it: flac --lax -b 65535 --no-padding
// makes 8,522 bytes of the same ten minutes (6,759 a byte), and a 15 KB file of such frames
// would decode to 419 MB.
uint64_t flac_plausible_samples(uint64_t file_bytes, uint64_t channels, unsigned bits,
                                unsigned max_block) {
  constexpr uint64_t kLargestSubsetBlock = 16384;
  const uint64_t block =
      max_block >= 16 ? std::min<uint64_t>(max_block, kLargestSubsetBlock) : kLargestSubsetBlock;
  const uint64_t c = std::max<uint64_t>(channels, 1);
  const uint64_t frame_bytes = 6 + (c * (8 + std::max(bits, 1u)) + 7) / 8 + 2;
  const uint64_t frames = file_bytes / frame_bytes + 1;
  uint64_t samples = 0;
  if (__builtin_mul_overflow(frames, block * c, &samples)) return UINT64_MAX;
  return samples;
}

Result<ProbeInfo> probe_flac_stream(const std::string& path) {
  std::vector<float> unused;
  SampleSink sink(&unused, 0);
  DecodeControl control;
  FlacState st{&sink, &control};
  MV_TRY(FlacDecoder dec, open_flac(path, st));
  MV_TRY_STATUS(check_sample_rate(st.rate));
  ProbeInfo info;
  info.sample_rate = std::max<uint32_t>(st.rate, 1);
  info.channels = std::max<uint64_t>(st.channels, 1);
  info.frames = st.total_frames;
  return info;
}

Result<StreamInfo> decode_flac_stream(const std::string& path, SampleSink& sink,
                                      const DecodeControl& control) {
  FlacState st{&sink, &control};
  MV_TRY(FlacDecoder dec, open_flac(path, st));
  MV_TRY_STATUS(check_sample_rate(st.rate));
  sink.set_plausible_limit(flac_plausible_samples(st.file_bytes, st.channels, st.bits, st.max_block));
  // A header that promises more than the file can hold, or than the budget holds, is refused
  // before anything is written.
  if (st.total_frames > 0 && !sink.expect(st.total_frames * st.channels))
    return StreamInfo{st.channels, st.rate, 0};
  bool ok = true;
  report(control, 0.0f);
  if (auto done = decode_flac_parallel(path, dec.get(), st, sink, control))
    return std::move(*done);
  ok = FLAC__stream_decoder_process_until_end_of_stream(dec.get());
  if (st.stop) {
    if (st.error) return err(*st.error);  // cancelled
    return StreamInfo{st.channels, st.rate, st.samples};  // the sink's failure is reported above
  }
  if (st.error) return err(st.error->rfind("decode error: ", 0) == 0 ? *st.error
                                                                     : "decode error: " + *st.error);
  if (!ok)
    return err(std::string("decode error: ") +
               FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(dec.get())]);
  if (!st.flush_chunk()) {
    if (st.error) return err(*st.error);
    return StreamInfo{st.channels, st.rate, st.samples};
  }
  report(control, 100.0f);
  return StreamInfo{st.channels, st.rate, st.samples};
}

}  // namespace morvane::media::detail
