// The streaming WAV writer.
//
// The header is written first with room for an RF64 size chunk: a "JUNK" chunk of 28 bytes
// right after "WAVE". When the file is finished, the sizes are written in place; a file whose
// RIFF size no longer fits 32 bits turns "RIFF" into "RF64" and the JUNK chunk into "ds64"
// holding the 64-bit sizes (EBU Tech 3306), as takes are written.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "export/writers.hpp"
#include "media/result_writers.hpp"

namespace fs = std::filesystem;

namespace morvane::exporter {

namespace {

using media::put_le16;
using media::put_le32;
using media::put_le64;
using media::put_tag;

constexpr size_t kBufferBytes = 1 << 18;

// The sub-format GUIDs of the extensible format chunk: the format tag followed by
// 00000000-0010-8000-00AA00389B71.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

class WavSink final : public AudioSink {
 public:
  WavSink(PendingFile file, uint32_t rate, uint16_t bits, uint64_t riff_limit)
      : file_(std::move(file)),
        buf_(kBufferBytes),
        rate_(rate),
        bits_(bits),
        riff_limit_(riff_limit) {}

  Status begin() {
    std::vector<unsigned char> h = header(0, false);
    data_offset_ = h.size();
    return file_.write(h.data(), h.size());
  }

  Status write(const float* x, size_t frames) override {
    const size_t n = 2 * frames;
    const size_t width = bits_ / 8;
    for (size_t i = 0; i < n;) {
      if (used_ + width > buf_.size()) MV_TRY_STATUS(flush());
      const size_t take = std::min((buf_.size() - used_) / width, n - i);
      unsigned char* p = buf_.data() + used_;
      if (bits_ == 16) {
        for (size_t k = 0; k < take; ++k)
          put_le16(p, static_cast<uint16_t>(to_pcm16(x[i + k], dither_)));
      } else if (bits_ == 24) {
        for (size_t k = 0; k < take; ++k) {
          const uint32_t v = static_cast<uint32_t>(to_pcm24(x[i + k]));
          *p++ = static_cast<unsigned char>(v);
          *p++ = static_cast<unsigned char>(v >> 8);
          *p++ = static_cast<unsigned char>(v >> 16);
        }
      } else {
        for (size_t k = 0; k < take; ++k) {
          const float f = to_float_sample(x[i + k]);
          uint32_t u;
          std::memcpy(&u, &f, 4);
          put_le32(p, u);
        }
      }
      used_ += take * width;
      i += take;
    }
    frames_ += frames;
    return {};
  }

  Status complete() override {
    MV_TRY_STATUS(flush());
    const uint64_t data_bytes = frames_ * block_align();
    const uint64_t riff_size = data_offset_ - 8 + data_bytes;
    std::vector<unsigned char> h = header(data_bytes, riff_size > riff_limit_);
    return file_.pwrite(h.data(), h.size(), 0);
  }
  Status commit() override { return file_.commit(); }

 private:
  uint32_t block_align() const { return 2u * bits_ / 8u; }

  Status flush() {
    if (used_ == 0) return {};
    const size_t n = std::exchange(used_, 0);
    return file_.write(buf_.data(), n);
  }

  // The whole header for `data_bytes` of samples; RF64 when `rf64`.
  std::vector<unsigned char> header(uint64_t data_bytes, bool rf64) const {
    const bool extensible = bits_ != 16;
    const bool is_float = bits_ == 32;
    const uint32_t fmt_size = extensible ? 40 : 16;
    const size_t size = 12 + (8 + 28) + (8 + fmt_size) + (is_float ? 12 : 0) + 8;
    std::vector<unsigned char> h(size);
    unsigned char* p = h.data();
    const uint64_t frames = data_bytes / block_align();
    const uint64_t riff_size = size - 8 + data_bytes;
    put_tag(p, rf64 ? "RF64" : "RIFF");
    put_le32(p, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff_size));
    put_tag(p, "WAVE");
    if (rf64) {
      put_tag(p, "ds64");
      put_le32(p, 28);
      put_le64(p, riff_size);
      put_le64(p, data_bytes);
      put_le64(p, frames);
      put_le32(p, 0);  // no table entries
    } else {
      put_tag(p, "JUNK");
      put_le32(p, 28);
      std::memset(p, 0, 28);
      p += 28;
    }
    put_tag(p, "fmt ");
    put_le32(p, fmt_size);
    put_le16(p, extensible ? 0xFFFE : 1);
    put_le16(p, 2);
    put_le32(p, rate_);
    put_le32(p, rate_ * block_align());
    put_le16(p, static_cast<uint16_t>(block_align()));
    put_le16(p, bits_);
    if (extensible) {
      put_le16(p, 22);     // extension size
      put_le16(p, bits_);  // valid bits per sample
      put_le32(p, 3);      // front left, front right
      put_le16(p, is_float ? 3 : 1);
      std::memcpy(p, kGuidTail, sizeof kGuidTail);
      p += sizeof kGuidTail;
    }
    if (is_float) {
      put_tag(p, "fact");
      put_le32(p, 4);
      put_le32(p, rf64 || frames > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(frames));
    }
    put_tag(p, "data");
    put_le32(p, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data_bytes));
    return h;
  }

  PendingFile file_;
  Pcm16Dither dither_;
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  uint64_t frames_ = 0;
  uint64_t data_offset_ = 0;
  uint32_t rate_;
  uint16_t bits_;
  uint64_t riff_limit_;
};

}  // namespace

Result<std::unique_ptr<AudioSink>> open_wav_sink(const fs::path& path, uint32_t rate, uint16_t bits,
                                                 uint64_t riff_limit) {
  if (bits != 16 && bits != 24 && bits != 32)
    return err("bit depth not supported: " + std::to_string(bits));
  MV_TRY(PendingFile file, PendingFile::create(path));
  auto sink = std::make_unique<WavSink>(std::move(file), rate, bits, riff_limit);
  MV_TRY_STATUS(sink->begin());
  return std::unique_ptr<AudioSink>(std::move(sink));
}

}  // namespace morvane::exporter
