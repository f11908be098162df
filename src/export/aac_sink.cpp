// The M4A writer: FFmpeg's native AAC encoder and its MP4 muxer in the "ipod" flavour (brand
// "M4A "), writing through our own file descriptor. The muxer writes the encoder's priming as an
// edit list, so players start at the first real sample and the file lasts exactly as long as
// the audio that went in.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/fd_io.hpp"
#include "export/writers.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace fs = std::filesystem;

namespace morvane::exporter {

namespace {

constexpr int kIoBuffer = 1 << 16;

Error aac_error(const char* step, int code) {
  return err(std::string("AAC: ") + step + " (" + std::to_string(code) + ")");
}

class AacSink final : public AudioSink {
 public:
  explicit AacSink(PendingFile file) : file_(std::move(file)) {}
  ~AacSink() override {
    av_frame_free(&decoded_);
    avcodec_free_context(&reader_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (mux_) {
      if (mux_->pb) {
        av_freep(&mux_->pb->buffer);
        avio_context_free(&mux_->pb);
      }
      avformat_free_context(mux_);
    }
  }

  Status begin(uint32_t rate, uint32_t kbps) {
    const AVOutputFormat* format = av_guess_format("ipod", nullptr, nullptr);
    if (!format || avformat_alloc_output_context2(&mux_, format, nullptr, nullptr) < 0 || !mux_)
      return aac_error("ExtAudioFileCreateWithURL", AVERROR(ENOMEM));
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (buffer)
      mux_->pb = avio_alloc_context(buffer, kIoBuffer, 1, this, nullptr, on_write, on_seek);
    if (!mux_->pb) {
      av_free(buffer);
      return aac_error("ExtAudioFileCreateWithURL", AVERROR(ENOMEM));
    }
    AVStream* stream = avformat_new_stream(mux_, nullptr);
    if (!stream) return aac_error("ExtAudioFileCreateWithURL", AVERROR(ENOMEM));

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return aac_error("set ClientDataFormat", AVERROR_ENCODER_NOT_FOUND);
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) return aac_error("set ClientDataFormat", AVERROR(ENOMEM));
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&codec_->ch_layout, 2);
    codec_->bit_rate = static_cast<int64_t>(std::clamp<uint32_t>(kbps, 64, 320)) * 1000;
    codec_->time_base = AVRational{1, static_cast<int>(rate)};
    if (mux_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The encoder's own coding tools stay on: with noise substitution, intensity and mid/side
    // stereo off, its quantisation noise lifted the bands above 1 kHz of a 96 kbit/s master by
    // up to 1.7 dB against the WAV master. Their occasional overshoot on limited transients is
    // left to the headroom and the read-back.
    int rc = avcodec_open2(codec_, codec, nullptr);
    if (rc < 0) return aac_error("set ClientDataFormat", rc);
    rc = avcodec_parameters_from_context(stream->codecpar, codec_);
    if (rc < 0) return aac_error("set ClientDataFormat", rc);
    stream->time_base = codec_->time_base;
    stream_ = stream;

    rc = avformat_write_header(mux_, nullptr);
    if (rc < 0) return aac_error("ExtAudioFileCreateWithURL", io_code(rc));
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return aac_error("ExtAudioFileWrite", AVERROR(ENOMEM));
    frame_size_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
    frame_->format = codec_->sample_fmt;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = frame_size_;
    rc = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (rc >= 0) rc = av_frame_get_buffer(frame_, 0);
    if (rc < 0) return aac_error("ExtAudioFileWrite", rc);
    return {};
  }

  // Decodes every packet from here on and measures the result (`played_levels`).
  Status read_back(uint32_t rate) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return aac_error("read back", AVERROR_DECODER_NOT_FOUND);
    reader_ = avcodec_alloc_context3(codec);
    decoded_ = av_frame_alloc();
    if (!reader_ || !decoded_) return aac_error("read back", AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(reader_, stream_->codecpar);
    if (rc >= 0) rc = avcodec_open2(reader_, codec, nullptr);
    if (rc < 0) return aac_error("read back", rc);
    MV_TRY(
        tp_limiter::Ebur128Meter m,
        tp_limiter::Ebur128Meter::create(
            2, rate, tp_limiter::Ebur128Meter::kIntegrated | tp_limiter::Ebur128Meter::kTruePeak));
    meter_.emplace(std::move(m));
    priming_ = codec_->initial_padding;
    return {};
  }

  std::optional<PlayedLevels> played_levels() const override { return played_; }

  Status write(const float* x, size_t frames) override {
    for (size_t i = 0; i < frames;) {
      if (filled_ == 0) {
        const int rc = av_frame_make_writable(frame_);
        if (rc < 0) return aac_error("ExtAudioFileWrite", rc);
      }
      auto* l = reinterpret_cast<float*>(frame_->data[0]);
      auto* r = reinterpret_cast<float*>(frame_->data[1]);
      const size_t take = std::min<size_t>(frame_size_ - filled_, frames - i);
      for (size_t k = 0; k < take; ++k) {
        l[filled_ + k] = x[2 * (i + k)];
        r[filled_ + k] = x[2 * (i + k) + 1];
      }
      filled_ += static_cast<int>(take);
      i += take;
      if (filled_ == frame_size_) MV_TRY_STATUS(send_frame());
    }
    return {};
  }

  Status complete() override {
    if (filled_ > 0) MV_TRY_STATUS(send_frame());  // a short last frame
    int rc = avcodec_send_frame(codec_, nullptr);
    if (rc < 0) return aac_error("ExtAudioFileWrite", rc);
    MV_TRY_STATUS(drain());
    if (reader_) MV_TRY_STATUS(decode(nullptr));
    rc = av_write_trailer(mux_);
    if (rc < 0) return aac_error("ExtAudioFileWrite", io_code(rc));
    avio_flush(mux_->pb);
    if (os_error_) return aac_error("ExtAudioFileWrite", AVERROR(os_error_));
    if (meter_) {
      PlayedLevels p = played_sofar_;
      MV_TRY(p.lufs, meter_->integrated());
      MV_TRY(p.true_peak, meter_->max_true_peak());
      played_ = p;
    }
    return {};
  }

  Status commit() override { return file_.commit(); }

 private:
  Status send_frame() {
    frame_->nb_samples = filled_;
    frame_->pts = pts_;
    pts_ += filled_;
    filled_ = 0;
    const int rc = avcodec_send_frame(codec_, frame_);
    frame_->nb_samples = frame_size_;
    if (rc < 0) return aac_error("ExtAudioFileWrite", rc);
    return drain();
  }

  Status drain() {
    for (;;) {
      int rc = avcodec_receive_packet(codec_, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return aac_error("ExtAudioFileWrite", rc);
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (reader_) MV_TRY_STATUS(decode(packet_));
      rc = av_write_frame(mux_, packet_);
      av_packet_unref(packet_);
      if (rc < 0) return aac_error("ExtAudioFileWrite", io_code(rc));
      if (os_error_) return aac_error("ExtAudioFileWrite", AVERROR(os_error_));
    }
  }

  // One packet (none: the end) through the decoder; the decoded frames, past the encoder's
  // priming and up to the length written, go to the meter.
  Status decode(const AVPacket* packet) {
    int rc = avcodec_send_packet(reader_, packet);
    if (rc < 0) return aac_error("read back", rc);
    for (;;) {
      rc = avcodec_receive_frame(reader_, decoded_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return aac_error("read back", rc);
      if (decoded_->format != AV_SAMPLE_FMT_FLTP || decoded_->ch_layout.nb_channels != 2) {
        av_frame_unref(decoded_);
        return aac_error("read back", AVERROR_INVALIDDATA);
      }
      const auto* l = reinterpret_cast<const float*>(decoded_->data[0]);
      const auto* r = reinterpret_cast<const float*>(decoded_->data[1]);
      int64_t first = 0, n = decoded_->nb_samples;
      const int64_t skip = std::min<int64_t>(priming_, n);
      priming_ -= skip;
      first = skip;
      n = std::min(n, first + std::max<int64_t>(pts_ - read_, 0));
      if (n > first) {
        interleaved_.resize(2 * static_cast<size_t>(n - first));
        for (int64_t i = first; i < n; ++i) {
          const float a = l[i], b = r[i];
          interleaved_[2 * (i - first)] = a;
          interleaved_[2 * (i - first) + 1] = b;
          const float big = std::max(std::fabs(a), std::fabs(b));
          played_sofar_.sample_peak = std::max(played_sofar_.sample_peak, double(big));
          played_sofar_.over_full_scale += (std::fabs(a) > 1.0f) + (std::fabs(b) > 1.0f);
        }
        const Status added = meter_->add(interleaved_.data(), static_cast<size_t>(n - first));
        if (!added.ok()) {
          av_frame_unref(decoded_);
          return added;
        }
        const Result<double> peak = meter_->last_true_peak();
        if (!peak.ok()) {
          av_frame_unref(decoded_);
          return err(peak.error());
        }
        if (*peak > tp_limiter::kMinusOneDbfs)
          played_sofar_.over_ceiling.push_back(
              {static_cast<uint64_t>(read_), static_cast<uint64_t>(n - first), *peak});
        read_ += n - first;
      }
      av_frame_unref(decoded_);
    }
  }

  // A failed write of our own file reports its system error rather than the muxer's code.
  int io_code(int rc) const { return os_error_ ? AVERROR(os_error_) : rc; }

  static int on_write(void* self, uint8_t* buf, int size) {
    auto* s = static_cast<AacSink*>(self);
    if (int e = s->file_.write_errno(buf, static_cast<size_t>(size))) {
      s->os_error_ = e;
      return AVERROR(e);
    }
    return size;
  }

  static int64_t on_seek(void* self, int64_t offset, int whence) {
    auto* s = static_cast<AacSink*>(self);
    if (whence & AVSEEK_SIZE) {
      const off_t here = ::lseek(s->file_.fd(), 0, SEEK_CUR);
      const off_t end = ::lseek(s->file_.fd(), 0, SEEK_END);
      if (here < 0 || end < 0 || ::lseek(s->file_.fd(), here, SEEK_SET) < 0) return AVERROR(errno);
      return end;
    }
    const off_t at = ::lseek(s->file_.fd(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }

  PendingFile file_;
  AVFormatContext* mux_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int frame_size_ = 1024;
  int filled_ = 0;
  int64_t pts_ = 0;
  int os_error_ = 0;
  // Reading back.
  AVCodecContext* reader_ = nullptr;
  AVFrame* decoded_ = nullptr;
  std::optional<tp_limiter::Ebur128Meter> meter_;
  std::vector<float> interleaved_;
  int64_t priming_ = 0;
  int64_t read_ = 0;  // frames measured
  PlayedLevels played_sofar_;
  std::optional<PlayedLevels> played_;
};

}  // namespace

Result<std::unique_ptr<AudioSink>> open_aac_sink(const fs::path& path, uint32_t rate, uint32_t kbps,
                                                 bool read_back) {
  if (path.empty() || path.native().find('\0') != std::string::npos) return err("err.aacPathParse");
  // FFmpeg's own log lines are not ours to show (the decoder silences them the same way).
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  int os_error = 0;
  auto file = PendingFile::create(path, &os_error);
  if (!file.ok()) return aac_error("ExtAudioFileCreateWithURL", AVERROR(os_error));
  auto sink = std::make_unique<AacSink>(std::move(file.value()));
  MV_TRY_STATUS(sink->begin(rate, kbps));
  if (read_back) MV_TRY_STATUS(sink->read_back(rate));
  return std::unique_ptr<AudioSink>(std::move(sink));
}

}  // namespace morvane::exporter
