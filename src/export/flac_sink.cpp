// The FLAC writer: libFLAC's stream encoder fed chunk by chunk and writing straight into the
// temporary file, which it rewinds at the end to complete the stream information (sample count
// and MD5).
#include <FLAC/stream_encoder.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "export/writers.hpp"

namespace fs = std::filesystem;

namespace morvane::exporter {

namespace {

class FlacSink final : public AudioSink {
 public:
  FlacSink(PendingFile file, uint16_t bits) : file_(std::move(file)), bits_(bits) {}
  ~FlacSink() override {
    if (enc_) FLAC__stream_encoder_delete(enc_);
  }

  Status begin(uint32_t rate) {
    enc_ = FLAC__stream_encoder_new();
    if (!enc_) return err("flac config: out of memory");
    bool ok = FLAC__stream_encoder_set_channels(enc_, 2);
    ok = ok && FLAC__stream_encoder_set_bits_per_sample(enc_, bits_);
    ok = ok && FLAC__stream_encoder_set_sample_rate(enc_, rate);
    ok = ok && FLAC__stream_encoder_set_blocksize(enc_, 4096);
    if (!ok) return err(std::string("flac config: ") + state_text());
    const FLAC__StreamEncoderInitStatus st =
        FLAC__stream_encoder_init_stream(enc_, on_write, on_seek, on_tell, nullptr, this);
    if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
      if (st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
        return err(std::string("flac config: ") + state_text());
      return err(std::string("flac config: ") + FLAC__StreamEncoderInitStatusString[st]);
    }
    return {};
  }

  Status write(const float* x, size_t frames) override {
    ints_.resize(2 * frames);
    for (size_t i = 0; i < 2 * frames; ++i) ints_[i] = to_flac_sample(x[i], bits_, dither_);
    if (!FLAC__stream_encoder_process_interleaved(enc_, ints_.data(),
                                                  static_cast<uint32_t>(frames)))
      return failure("flac encode: ");
    return {};
  }

  Status complete() override {
    if (!FLAC__stream_encoder_finish(enc_)) return failure("flac write: ");
    if (os_error_) return err(os_error_text(os_error_));
    return {};
  }
  Status commit() override { return file_.commit(); }

 private:
  const char* state_text() const { return FLAC__stream_encoder_get_resolved_state_string(enc_); }

  // A file that could not be written reports the system's text; other failures the encoder's.
  Error failure(const char* prefix) const {
    if (os_error_) return err(os_error_text(os_error_));
    return err(prefix + std::string(state_text()));
  }

  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buf[],
                                                 size_t bytes, uint32_t, uint32_t, void* self) {
    auto* s = static_cast<FlacSink*>(self);
    if (int e = s->file_.write_errno(buf, bytes)) {
      s->os_error_ = e;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                               void* self) {
    auto* s = static_cast<FlacSink*>(self);
    if (::lseek(s->file_.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      s->os_error_ = errno;
      return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                               void* self) {
    auto* s = static_cast<FlacSink*>(self);
    const off_t at = ::lseek(s->file_.fd(), 0, SEEK_CUR);
    if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(at);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  PendingFile file_;
  FLAC__StreamEncoder* enc_ = nullptr;
  Pcm16Dither dither_;
  std::vector<FLAC__int32> ints_;
  uint16_t bits_;
  int os_error_ = 0;
};

}  // namespace

Result<std::unique_ptr<AudioSink>> open_flac_sink(const fs::path& path, uint32_t rate,
                                                  uint16_t bits) {
  bits = bits == 24 ? 24 : 16;
  MV_TRY(PendingFile file, PendingFile::create(path));
  auto sink = std::make_unique<FlacSink>(std::move(file), bits);
  MV_TRY_STATUS(sink->begin(rate));
  return std::unique_ptr<AudioSink>(std::move(sink));
}

}  // namespace morvane::exporter
