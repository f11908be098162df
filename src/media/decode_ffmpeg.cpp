// The general path: FFmpeg demuxes (from our own file descriptor, limited to the audio
// containers we read) and decodes; Opus packets go to libopus. Gapless trimming: the start from
// the demuxers' skip-samples side data (LAME/Xing headers, MP4 edit lists, Ogg) or the OpusHead
// pre-skip; the end from that side data (MP3, Opus) or, where FFmpeg's per-packet count is
// missing or wrong, from the exact length MP4 and Ogg declare. libavcodec applies the side data
// for its decoders; our Opus decoder applies it itself.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <opus/opus_multistream.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/folders.hpp"
#include "media/decode_internal.hpp"

namespace morvane::media::detail {
namespace {

constexpr int kIoBufferBytes = 65536;
constexpr int kReportPackets = 64;

// Container readers we accept; FFmpeg matches any one name of a demuxer's list.
constexpr const char* kFormats = "aac,caf,flac,mov,mp3,aiff,wav,ogg,matroska";

bool allowed_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default: {
      const AVCodecDescriptor* d = avcodec_descriptor_get(id);
      // Every integer and float PCM variant.
      return d && std::string_view(d->name).rfind("pcm_", 0) == 0 &&
             std::string_view(d->name).find("bluray") == std::string_view::npos &&
             std::string_view(d->name).find("dvd") == std::string_view::npos;
    }
  }
}

// The decoders that may see imported bytes, by name, for the format context's allow-list: the
// audio decoders of the codecs above. Stream probing opens decoders too, and without the list a
// video, subtitle or image track of an "audio" file would be handed to its decoder.
const char* decoder_allow_list() {
  static const std::string list = [] {
    std::string names;
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it)) {
      if (!av_codec_is_decoder(c) || c->type != AVMEDIA_TYPE_AUDIO || !allowed_codec(c->id)) continue;
      if (!names.empty()) names += ',';
      names += c->name;
    }
    return names;
  }();
  return list.c_str();
}

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int read_fd(void* opaque, uint8_t* buf, int size) {
  int fd = *static_cast<int*>(opaque);
  for (;;) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
}

// The largest block a stream declares in its own header, in samples a channel; 0 when it does
// not say. FLAC's STREAMINFO (the extra data, with or without its "fLaC" and block header) and
// Vorbis's identification header (in the extra data, alone or Xiph-laced with the others).
unsigned declared_max_block(const AVCodecParameters* par) {
  const uint8_t* x = par->extradata;
  const size_t len = par->extradata ? static_cast<size_t>(std::max(par->extradata_size, 0)) : 0;
  if (par->codec_id == AV_CODEC_ID_FLAC) {
    size_t at = 0;
    if (len >= 8 && std::memcmp(x, "fLaC", 4) == 0) at = 8;
    if (len < at + 34) return 0;
    return AV_RB16(x + at + 2);
  }
  if (par->codec_id == AV_CODEC_ID_VORBIS) {
    static constexpr uint8_t kIdent[] = {1, 'v', 'o', 'r', 'b', 'i', 's'};
    for (size_t at = 0; at + 30 <= len; ++at) {
      if (std::memcmp(x + at, kIdent, sizeof kIdent) != 0) continue;
      const unsigned exponent = x[at + 28] >> 4;  // blocksize_1
      return exponent >= 6 && exponent <= 13 ? 1u << exponent : 0;
    }
  }
  return 0;
}

// The most samples (all channels) a stream of this codec in a file of `file_bytes` bytes can
// decode to, from the fewest bytes each codec needs for a block of samples (counting the whole
// file, container included, as the stream's):
//  - FLAC: see flac_plausible_samples.
//  - PCM, A-law and mu-law: the bits of a sample exactly. ADPCM: codes of 2 bits at the least.
//  - MPEG audio layers 1 to 3: a frame of 384 or 1152 samples a channel takes a 4-byte header
//    and its side information or bit allocation, at least 8 bytes: 256 samples a channel a byte.
//    LAME's smallest frames of silence give 12.
//  - AAC: a silent raw block of 1024 samples (2048 with SBR) takes about 4 bytes a channel
//    element: 1024 samples a channel a byte. FFmpeg's encoder gives 101 on silence.
//  - Vorbis: a packet gives at most half its stream's long block (blocksize_1 of the
//    identification header) a channel, and takes a byte at the least (an empty packet decodes
//    to nothing). Ogg adds at least a byte of framing to every packet; Matroska's fixed-size
//    lacing adds none. So in Ogg blocksize_1 / 4 samples a channel a byte: 2048 for the longest
//    blocks the format has, 512 for the 2048 libvorbis writes at 44.1 and 48 kHz (which gives
//    377 on ten minutes of stereo silence); elsewhere twice that.
//  - Opus, ALAC: a packet of one or two bytes can stand for 5760 (Opus) or a whole frame of
//    zeros (ALAC's zero runs): 4096 samples a channel a byte. Real encoders on ten minutes of
//    stereo silence give 211 (libopus) and 113 (FFmpeg's ALAC).
uint64_t plausible_samples(const AVCodecParameters* par, bool ogg, uint64_t file_bytes,
                           uint64_t channels) {
  const uint64_t c = std::max<uint64_t>(channels, 1);
  uint64_t per_byte = 0;  // samples a byte, all channels
  switch (par->codec_id) {
    case AV_CODEC_ID_FLAC: {
      const int bits = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : 4;
      return flac_plausible_samples(file_bytes, c, static_cast<unsigned>(bits),
                                    declared_max_block(par));
    }
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
      per_byte = 4;
      break;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      per_byte = 256 * c;
      break;
    case AV_CODEC_ID_AAC:
      per_byte = 1024 * c;
      break;
    case AV_CODEC_ID_VORBIS: {
      const unsigned block = declared_max_block(par);
      per_byte = (block ? block : 8192) / (ogg ? 4 : 2) * c;
      break;
    }
    default: {
      const int bits = av_get_bits_per_sample(par->codec_id);
      if (bits >= 8) return file_bytes / static_cast<uint64_t>(bits) * 8 + 8;
      per_byte = 4096 * c;
    }
  }
  uint64_t samples = 0;
  if (__builtin_mul_overflow(file_bytes + 1, per_byte, &samples)) return UINT64_MAX;
  return samples;
}

// Owns everything one decode opens.
struct Demux {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  OpusMSDecoder* opus = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  ~Demux() {
    if (opus) opus_multistream_decoder_destroy(opus);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

// Converts one decoded frame to interleaved f32 with `channels` channels at `out` (room for
// nb_samples * channels; extra channels of the frame are dropped, missing ones are silent).
void convert_frame(const AVFrame* f, uint64_t channels, float* out) {
  const int n = f->nb_samples;
  const int fc = f->ch_layout.nb_channels;
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt);
  const int c = static_cast<int>(channels);
  const int used = std::min(c, fc);
  if (used < c) std::fill(out, out + static_cast<size_t>(n) * channels, 0.0f);
  auto fill = [&](auto read) {
    if (planar) {
      for (int ch = 0; ch < used; ++ch) {
        float* o = out + ch;
        for (int i = 0; i < n; ++i, o += c) *o = read(f->extended_data[ch], i);
      }
    } else if (fc == c) {
      float* o = out;
      for (int i = 0; i < n * c; ++i) o[i] = read(f->extended_data[0], i);
    } else {
      for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < used; ++ch)
          out[static_cast<size_t>(i) * c + ch] = read(f->extended_data[0], i * fc + ch);
    }
  };
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      fill([](const uint8_t* p, int i) { return (static_cast<float>(p[i]) - 128.0f) / 128.0f; });
      break;
    case AV_SAMPLE_FMT_S16:
      fill([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const int16_t*>(p)[i]) * (1.0f / 32768.0f);
      });
      break;
    case AV_SAMPLE_FMT_S32:
      fill([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const int32_t*>(p)[i]) * (1.0f / 2147483648.0f);
      });
      break;
    case AV_SAMPLE_FMT_S64:
      fill([](const uint8_t* p, int i) {
        return static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(p)[i]) /
                                  9223372036854775808.0);
      });
      break;
    case AV_SAMPLE_FMT_FLT:
      fill([](const uint8_t* p, int i) { return reinterpret_cast<const float*>(p)[i]; });
      break;
    case AV_SAMPLE_FMT_DBL:
      fill([](const uint8_t* p, int i) {
        return static_cast<float>(reinterpret_cast<const double*>(p)[i]);
      });
      break;
    default:
      break;
  }
}

// OpusHead: channel count, pre-skip, output gain and the channel mapping.
struct OpusHead {
  int channels = 2;
  int pre_skip = 0;
  int gain = 0;
  int streams = 1;
  int coupled = 1;
  unsigned char mapping[255] = {0, 1};
};

OpusHead parse_opus_head(const AVCodecParameters* par) {
  OpusHead h;
  h.channels = par->ch_layout.nb_channels == 1 ? 1 : 2;
  const uint8_t* x = par->extradata;
  int len = par->extradata_size;
  if (x && len >= 19 && std::memcmp(x, "OpusHead", 8) == 0 && x[9] > 0) {
    h.channels = x[9];
    h.pre_skip = AV_RL16(x + 10);
    h.gain = static_cast<int16_t>(AV_RL16(x + 16));
    int family = x[18];
    if (family != 0 && len >= 21 + h.channels) {
      h.streams = x[19];
      h.coupled = x[20];
      std::memcpy(h.mapping, x + 21, static_cast<size_t>(h.channels));
      return h;
    }
    if (h.channels > 2) h.channels = 2;
  }
  h.streams = 1;
  h.coupled = h.channels == 2 ? 1 : 0;
  h.mapping[0] = 0;
  h.mapping[1] = 1;
  return h;
}

// Opens the container from our own descriptor (only the audio containers we read, no
// protocols) and finds the first track with a codec; answers its index.
Result<int> open_demux(Demux& d, const std::string& path) {
  quiet_ffmpeg();
  auto fd = open_audio_file(path);
  if (!fd) return err("open failed: " + fd.error());
  d.fd = *fd;

  auto* iobuf = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!iobuf) return err("open failed: out of memory");
  d.io = avio_alloc_context(iobuf, kIoBufferBytes, 0, &d.fd, read_fd, nullptr, seek_fd);
  if (!d.io) {
    av_free(iobuf);
    return err("open failed: out of memory");
  }
  d.fmt = avformat_alloc_context();
  if (!d.fmt) return err("open failed: out of memory");
  d.fmt->pb = d.io;
  d.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  d.fmt->format_whitelist = av_strdup(kFormats);
  d.fmt->protocol_whitelist = av_strdup("none");
  d.fmt->codec_whitelist = av_strdup(decoder_allow_list());
  int r = avformat_open_input(&d.fmt, path.c_str(), nullptr, nullptr);
  if (r < 0) return err("unsupported_format: " + av_error_text(r));  // frees d.fmt

  // Tracks that are not audio are dropped by the demuxer before stream probing, so their packets
  // never reach a decoder; of the audio tracks only the first with a codec is read.
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i)
    if (d.fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
      d.fmt->streams[i]->discard = AVDISCARD_ALL;
  r = avformat_find_stream_info(d.fmt, nullptr);
  if (r < 0) return err("unsupported_format: " + av_error_text(r));
  int index = -1;
  for (unsigned i = 0; i < d.fmt->nb_streams; ++i) {
    const AVCodecParameters* p = d.fmt->streams[i]->codecpar;
    if (index < 0 && p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE)
      index = static_cast<int>(i);
    else
      d.fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  if (index < 0) return err("no audio track found");
  return index;
}

// The exact presentation length MP4 and Ogg (but for Opus) declare after gapless trimming, in
// the stream's time base; negative when there is none.
int64_t declared_length(const AVFormatContext* fmt, const AVStream* st, bool is_opus) {
  std::string_view format_name = fmt->iformat->name;
  if ((format_name.find("mov") == std::string_view::npos && format_name != "ogg") || is_opus ||
      st->duration <= 0 || st->duration == AV_NOPTS_VALUE)
    return -1;
  int64_t length = st->duration;
  if (st->start_time != AV_NOPTS_VALUE && st->start_time < 0) length += st->start_time;
  return length < 0 ? 0 : length;
}

class Decoder {
 public:
  // `length` (in `time_base` units, or negative for none) is the exact presentation length the
  // container declares; it becomes a frame count once the first frame tells the real rate (an
  // AAC stream with implicit SBR decodes at twice the rate its container names).
  Decoder(Demux& d, SampleSink& sink, StreamInfo& info, int64_t length, AVRational time_base,
          const AVCodecParameters* par, uint64_t file_bytes)
      : d_(d), sink_(sink), info_(info), length_(length), time_base_(time_base), par_(par),
        ogg_(std::string_view(d.fmt->iformat->name) == "ogg"), file_bytes_(file_bytes) {
    if (length_ >= 0 && info_.sample_rate > 0) set_cap();
    set_plausible_limit();
  }

  // For the channel count the stream decodes to (known for sure after the first frame).
  void set_plausible_limit() {
    sink_.set_plausible_limit(plausible_samples(par_, ogg_, file_bytes_, info_.channels));
  }

  void set_cap() {
    frame_cap_ = static_cast<uint64_t>(
        av_rescale_q(length_, time_base_, AVRational{1, static_cast<int>(info_.sample_rate)}));
  }

  // Pushes one frame's worth of interleaved samples (after the first frame fixed the count),
  // never past the length the container declares exactly.
  bool push(std::span<const float> s) {
    uint64_t c = info_.channels;
    uint64_t have = info_.samples / c;
    if (have >= frame_cap_) return true;
    if (have + s.size() / c > frame_cap_) s = s.first(static_cast<size_t>((frame_cap_ - have) * c));
    info_.samples += s.size();
    return sink_.push(s, c);
  }

  // `push` for samples already in the sink's room from `prepare`.
  bool commit(size_t n) {
    uint64_t c = info_.channels;
    uint64_t have = info_.samples / c;
    if (have >= frame_cap_) n = 0;
    else if (have + n / c > frame_cap_) n = static_cast<size_t>((frame_cap_ - have) * c);
    info_.samples += n;
    return sink_.commit(n);
  }

  // libavcodec path. Answers an error text, or nothing; `stop` when the sink refused.
  std::optional<std::string> drain_frames(bool& stop) {
    for (;;) {
      int r = avcodec_receive_frame(d_.codec, d_.frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) continue;  // a damaged packet is skipped
      if (r < 0) return "decode error: " + av_error_text(r);
      if (!first_seen_) {
        first_seen_ = true;
        info_.channels = std::max(1, d_.frame->ch_layout.nb_channels);
        set_plausible_limit();
        if (d_.frame->sample_rate > 0) {
          if (Status ok = check_sample_rate(d_.frame->sample_rate); !ok) return ok.error();
          info_.sample_rate = static_cast<uint32_t>(d_.frame->sample_rate);
          if (length_ >= 0) set_cap();
        }
      }
      // Straight into the sink's block where it has room, else through our own buffer.
      const size_t n = static_cast<size_t>(std::max(d_.frame->nb_samples, 0)) * info_.channels;
      std::span<float> room = sink_.prepare(n, info_.channels);
      bool ok;
      if (!room.empty()) {
        convert_frame(d_.frame, info_.channels, room.data());
        ok = commit(n);
      } else {
        buf_.resize(n);
        convert_frame(d_.frame, info_.channels, buf_.data());
        ok = push(buf_);
      }
      av_frame_unref(d_.frame);
      if (!ok) {
        stop = true;
        return std::nullopt;
      }
    }
  }

  std::optional<std::string> decode_packet(AVPacket* pkt, bool& stop) {
    if (d_.opus) return decode_opus(pkt, stop);
    if (pkt && length_ >= 0) {
      // The declared length ends the stream instead (see decode_general_stream).
      size_t sd_size = 0;
      uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &sd_size);
      if (sd && sd_size >= 10) AV_WL32(sd + 4, 0);
    }
    int r = avcodec_send_packet(d_.codec, pkt);
    if (r == AVERROR_INVALIDDATA) return std::nullopt;
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) return "decode error: " + av_error_text(r);
    return drain_frames(stop);
  }

  // The OpusHead pre-skip, for containers (Matroska) that leave it to the decoder.
  void set_opus_pre_skip(int frames) { skip_ = static_cast<uint64_t>(std::max(frames, 0)); }

  std::optional<std::string> decode_opus(const AVPacket* pkt, bool& stop) {
    if (!pkt) return std::nullopt;
    const int c = static_cast<int>(info_.channels);
    buf_.resize(static_cast<size_t>(5760) * c);
    int n = opus_multistream_decode_float(d_.opus, pkt->data, pkt->size, buf_.data(), 5760, 0);
    if (n == OPUS_INVALID_PACKET || n == OPUS_BAD_ARG) return std::nullopt;  // damaged
    if (n < 0) return std::string("decode error: ") + opus_strerror(n);
    // Trimming the demuxer asks for: pre-skip at the start, padding at the end.
    size_t sd_size = 0;
    const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &sd_size);
    if (sd && sd_size >= 10) {
      skip_ = AV_RL32(sd);  // the demuxer's count replaces the header's, as in libavcodec
      discard_end_ = length_ < 0 ? AV_RL32(sd + 4) : 0;
    } else {
      discard_end_ = 0;
    }
    int from = static_cast<int>(std::min<uint64_t>(skip_, static_cast<uint64_t>(n)));
    skip_ -= static_cast<uint64_t>(from);
    int to = n - static_cast<int>(std::min<uint64_t>(discard_end_, static_cast<uint64_t>(n - from)));
    if (to <= from) return std::nullopt;
    if (!push(std::span<const float>(buf_).subspan(static_cast<size_t>(from) * c,
                                                   static_cast<size_t>(to - from) * c)))
      stop = true;
    return std::nullopt;
  }

 private:
  Demux& d_;
  SampleSink& sink_;
  StreamInfo& info_;
  int64_t length_;
  AVRational time_base_;
  const AVCodecParameters* par_;
  bool ogg_;
  uint64_t file_bytes_;
  uint64_t frame_cap_ = UINT64_MAX;
  bool first_seen_ = false;
  uint64_t skip_ = 0;
  uint64_t discard_end_ = 0;
  std::vector<float> buf_;
};

}  // namespace

Result<StreamInfo> decode_general_stream(const std::string& path, const std::string& extension,
                                         SampleSink& sink, const DecodeControl& control) {
  (void)extension;  // FFmpeg takes the hint from the file name itself
  Demux d;
  MV_TRY(int index, open_demux(d, path));
  AVStream* st = d.fmt->streams[index];
  int r = 0;
  const AVCodecParameters* par = st->codecpar;

  StreamInfo info;
  const bool is_opus = par->codec_id == AV_CODEC_ID_OPUS;
  if (is_opus) {
    info.sample_rate = 48000;  // Opus always decodes at 48 kHz
  } else {
    MV_TRY_STATUS(check_sample_rate(par->sample_rate));
    info.sample_rate = static_cast<uint32_t>(par->sample_rate);
  }
  info.channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
  // Declared length in frames, for the share done; 0 when unknown.
  uint64_t declared = 0;
  if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
    declared = static_cast<uint64_t>(av_rescale_q(st->duration, st->time_base,
                                                  AVRational{1, static_cast<int>(info.sample_rate)}));
  else if (d.fmt->duration > 0)
    declared = static_cast<uint64_t>(av_rescale(d.fmt->duration, info.sample_rate, AV_TIME_BASE));

  int opus_pre_skip = 0;
  if (!allowed_codec(par->codec_id))
    return err(std::string("no decoder: unsupported codec ") + avcodec_get_name(par->codec_id));
  if (is_opus) {
    OpusHead head = parse_opus_head(par);
    int oe = OPUS_OK;
    d.opus = opus_multistream_decoder_create(48000, head.channels, head.streams, head.coupled,
                                             head.mapping, &oe);
    if (!d.opus || oe != OPUS_OK) return err(std::string("no decoder: ") + opus_strerror(oe));
    if (head.gain != 0) opus_multistream_decoder_ctl(d.opus, OPUS_SET_GAIN(head.gain));
    info.channels = static_cast<uint64_t>(head.channels);
    opus_pre_skip = head.pre_skip;
  } else {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return err(std::string("no decoder: unsupported codec ") + avcodec_get_name(par->codec_id));
    d.codec = avcodec_alloc_context3(codec);
    if (!d.codec) return err("no decoder: out of memory");
    r = avcodec_parameters_to_context(d.codec, par);
    if (r < 0) return err("no decoder: " + av_error_text(r));
    d.codec->pkt_timebase = st->time_base;
    d.codec->thread_count = 1;
    r = avcodec_open2(d.codec, codec, nullptr);
    if (r < 0) return err("no decoder: " + av_error_text(r));
  }
  d.pkt = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.pkt || !d.frame) return err("decode error: out of memory");

  // MP4 edit lists and Ogg granule positions give the exact length after gapless trimming. The
  // end padding is cut at that length rather than by the demuxer's per-packet discard count,
  // which FFmpeg does not give for MP4 and gets wrong for some Vorbis streams.
  // Ogg Opus streams carry their pre-skip inside the duration; their per-packet trimming is right.
  const int64_t length = declared_length(d.fmt, st, is_opus);

  struct stat sb;
  const uint64_t file_bytes =
      ::fstat(d.fd, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : UINT64_MAX / 8;
  report(control, 0.0f);
  Decoder dec(d, sink, info, length, st->time_base, par, file_bytes);
  dec.set_opus_pre_skip(opus_pre_skip);
  bool stop = false;
  uint64_t packets = 0;
  for (;;) {
    r = av_read_frame(d.fmt, d.pkt);
    if (r == AVERROR_EOF || (r == AVERROR(EIO) && avio_feof(d.fmt->pb))) break;
    if (r < 0) return err("read error: " + av_error_text(r));
    if (d.pkt->stream_index != index) {
      av_packet_unref(d.pkt);
      continue;
    }
    auto e = dec.decode_packet(d.pkt, stop);
    av_packet_unref(d.pkt);
    if (e) return err(*e);
    if (stop) return info;
    if (++packets % kReportPackets == 0) {
      float p = -1.0f;
      if (declared > 0) {
        double done = static_cast<double>(info.samples / info.channels) / static_cast<double>(declared);
        p = 100.0f * static_cast<float>(std::min(0.999, done));
      }
      report(control, p);
      if (cancelled(control)) return err(kCancelled);
    }
  }
  // Frames the decoder still holds (and the end trimming that goes with them).
  if (d.codec) {
    auto e = dec.decode_packet(nullptr, stop);
    if (e) return err(*e);
    if (stop) return info;
  }
  report(control, 100.0f);
  return info;
}

// MP3: the frame count of the Xing/Info tag less the encoder delay and padding of the LAME tag,
// which is exactly what the decoder's gapless trimming leaves. Nothing without a Xing tag.
std::optional<uint64_t> mp3_tagged_length(int fd) {
  unsigned char buf[16384];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 10) return std::nullopt;
  size_t at = 0;
  if (std::memcmp(buf, "ID3", 3) == 0) {
    size_t tag = (size_t{buf[6]} << 21) | (size_t{buf[7]} << 14) | (size_t{buf[8]} << 7) | buf[9];
    at = 10 + tag + ((buf[5] & 0x10) ? 10 : 0);
    n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 4) return std::nullopt;
    at = 0;
  }
  size_t len = static_cast<size_t>(n);
  while (at + 4 <= len && !(buf[at] == 0xFF && (buf[at + 1] & 0xE0) == 0xE0)) ++at;
  if (at + 4 > len) return std::nullopt;
  const unsigned version = (buf[at + 1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = (buf[at + 1] >> 1) & 3;     // 1: layer III
  const bool mono = ((buf[at + 3] >> 6) & 3) == 3;
  if (layer != 1 || version == 1) return std::nullopt;
  const bool mpeg1 = version == 3;
  const uint64_t spf = mpeg1 ? 1152 : 576;
  const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  size_t x = at + 4 + side;
  if (x + 8 > len) return std::nullopt;
  if (std::memcmp(buf + x, "Xing", 4) != 0 && std::memcmp(buf + x, "Info", 4) != 0)
    return std::nullopt;
  const uint32_t flags = AV_RB32(buf + x + 4);
  size_t p = x + 8;
  if (!(flags & 1) || p + 4 > len) return std::nullopt;
  const uint64_t frames = AV_RB32(buf + p);
  p += 4;
  if (flags & 2) p += 4;    // byte count
  if (flags & 4) p += 100;  // seek table
  if (flags & 8) p += 4;    // quality
  uint64_t delay = 0, padding = 0;
  if (p + 24 <= len) {
    // LAME extension: delay and padding, 12 bits each, 21 bytes into it.
    const unsigned char* d = buf + p + 21;
    delay = (uint64_t{d[0]} << 4) | (d[1] >> 4);
    padding = (static_cast<uint64_t>(d[1] & 0x0F) << 8) | d[2];
  }
  const uint64_t total = frames * spf;
  return total > delay + padding ? total - delay - padding : 0;
}

Result<ProbeInfo> probe_general_stream(const std::string& path) {
  Demux d;
  MV_TRY(int index, open_demux(d, path));
  const AVStream* st = d.fmt->streams[index];
  const AVCodecParameters* par = st->codecpar;
  const bool is_opus = par->codec_id == AV_CODEC_ID_OPUS;
  ProbeInfo info;
  if (is_opus) {
    info.sample_rate = par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 48000;
    info.channels = static_cast<uint64_t>(parse_opus_head(par).channels);
  } else {
    MV_TRY_STATUS(check_sample_rate(par->sample_rate));
    info.sample_rate = static_cast<uint32_t>(par->sample_rate);
    info.channels = par->ch_layout.nb_channels > 0 ? static_cast<uint64_t>(par->ch_layout.nb_channels) : 1;
  }
  const AVRational frames_base{1, static_cast<int>(info.sample_rate)};
  const int64_t length = declared_length(d.fmt, st, is_opus);
  if (std::string_view(d.fmt->iformat->name) == "mp3") {
    info.frames = mp3_tagged_length(d.fd);
  } else if (length >= 0) {
    info.frames = static_cast<uint64_t>(av_rescale_q(length, st->time_base, frames_base));
  } else if (st->duration > 0 && st->duration != AV_NOPTS_VALUE &&
             d.fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    // Streams whose length is only guessed from the bit rate declare none.
    int64_t frames = av_rescale_q(st->duration, st->time_base, frames_base);
    if (is_opus) frames -= parse_opus_head(par).pre_skip;
    info.frames = static_cast<uint64_t>(std::max<int64_t>(frames, 0));
  }
  return info;
}

}  // namespace morvane::media::detail
