// FLAC streams written byte by byte: a STREAMINFO block and frames of constant subframes. A
// few bytes per frame stand for up to 65535 frames of audio, which makes small files that decode
// to a great deal, and headers with any sample rate or total.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace morvane::media::testing {

struct FlacSpec {
  uint32_t rate = 48000;
  unsigned channels = 2;
  unsigned bits = 16;
  unsigned block = 65535;   // frames per FLAC frame
  unsigned frames = 4;      // FLAC frames written
  unsigned max_block = 0;   // the STREAMINFO's smallest and largest block; 0: `block`
  uint64_t declared = 0;    // the STREAMINFO total; 0 says "unknown"
  int16_t value = 0;        // every sample
};

class BitWriter {
 public:
  void put(uint64_t v, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      cur_ = static_cast<uint8_t>((cur_ << 1) | ((v >> i) & 1));
      if (++used_ == 8) {
        bytes.push_back(cur_);
        cur_ = 0;
        used_ = 0;
      }
    }
  }
  std::vector<uint8_t> bytes;

 private:
  uint8_t cur_ = 0;
  unsigned used_ = 0;
};

inline uint8_t flac_crc8(const std::vector<uint8_t>& b, size_t from) {
  uint8_t crc = 0;
  for (size_t i = from; i < b.size(); ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

inline uint16_t flac_crc16(const std::vector<uint8_t>& b, size_t from) {
  uint16_t crc = 0;
  for (size_t i = from; i < b.size(); ++i) {
    crc ^= static_cast<uint16_t>(b[i] << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

inline std::vector<uint8_t> flac_bytes(const FlacSpec& s) {
  BitWriter w;
  for (char c : std::string("fLaC")) w.put(static_cast<uint8_t>(c), 8);
  w.put(1, 1);  // last metadata block
  w.put(0, 7);  // STREAMINFO
  w.put(34, 24);
  w.put(s.max_block ? s.max_block : s.block, 16);
  w.put(s.max_block ? s.max_block : s.block, 16);
  w.put(0, 24);
  w.put(0, 24);
  w.put(s.rate, 20);
  w.put(s.channels - 1, 3);
  w.put(s.bits - 1, 5);
  w.put(s.declared, 36);
  for (int i = 0; i < 16; ++i) w.put(0, 8);  // no MD5
  std::vector<uint8_t> out = std::move(w.bytes);
  for (unsigned n = 0; n < s.frames; ++n) {
    BitWriter f;
    f.put(0x3FFE, 14);  // sync
    f.put(0, 1);
    f.put(0, 1);        // fixed block size
    f.put(0x7, 4);      // block size - 1 follows as 16 bits
    f.put(0x0, 4);      // sample rate from STREAMINFO
    f.put(s.channels - 1, 4);
    f.put(0, 3);        // sample size from STREAMINFO
    f.put(0, 1);
    // The frame number, UTF-8 coded.
    if (n < 0x80) {
      f.put(n, 8);
    } else if (n < 0x800) {
      f.put(0xC0 | (n >> 6), 8);
      f.put(0x80 | (n & 0x3F), 8);
    } else {
      f.put(0xE0 | (n >> 12), 8);
      f.put(0x80 | ((n >> 6) & 0x3F), 8);
      f.put(0x80 | (n & 0x3F), 8);
    }
    f.put(s.block - 1, 16);
    f.bytes.push_back(flac_crc8(f.bytes, 0));
    for (unsigned ch = 0; ch < s.channels; ++ch) {
      f.put(0, 8);  // constant subframe, no wasted bits
      f.put(static_cast<uint16_t>(s.value) & ((1u << s.bits) - 1), s.bits);
    }
    uint16_t crc = flac_crc16(f.bytes, 0);
    f.bytes.push_back(static_cast<uint8_t>(crc >> 8));
    f.bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  }
  return out;
}

inline void write_flac(const std::string& path, const FlacSpec& s) {
  std::vector<uint8_t> b = flac_bytes(s);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                              static_cast<std::streamsize>(b.size()));
}

// A 16-bit PCM WAV of `frames` frames of silence with any sample rate in its header.
inline void write_wav16(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames) {
  std::string h;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u16 = [&](uint16_t v) { h += static_cast<char>(v & 0xFF); h += static_cast<char>(v >> 8); };
  uint32_t data = frames * channels * 2;
  h += "RIFF";
  u32(36 + data);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  h += "data";
  u32(data);
  h.append(data, '\0');
  std::ofstream(path, std::ios::binary) << h;
}

}  // namespace morvane::media::testing
