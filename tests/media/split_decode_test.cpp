// Decoding a file on several threads gives exactly what decoding it on one gives: the same
// samples bit for bit, the same overview, and for damaged files the same error.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "media/decode.hpp"
#include "media/decode_internal.hpp"
#include "media/fixtures.hpp"
#include "media/flac_writer.hpp"
#include "media/temp_env.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using detail::ParallelSplit;
using testing::run_tool;
using testing::TempEnv;

constexpr ParallelSplit kOneThread{UINT64_MAX, 1, 1};
// Tiny files cut into many pieces, so every piece boundary case shows up.
constexpr ParallelSplit kManyPieces{1, 16, 4};

struct Decoded {
  std::optional<std::string> error;
  std::vector<float> samples;
  uint64_t channels = 0;
  uint32_t rate = 0;
  PeakOverview overview;
  bool split = false;  // the decode ran on several threads to its end
};

Decoded decode_with(const fs::path& file, ParallelSplit split) {
  detail::set_parallel_split_for_testing(split);
  uint64_t before = detail::split_decodes();
  auto d = decode_source(file.string(), {});
  detail::set_parallel_split_for_testing({});
  Decoded out;
  out.split = detail::split_decodes() > before;
  if (!d) {
    out.error = d.error();
    return out;
  }
  auto s = d->source->samples();
  out.samples.assign(s.begin(), s.end());
  out.channels = d->source->channels();
  out.rate = d->source->sample_rate();
  out.overview = std::move(d->overview);
  return out;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Two empty lists (a refused file) hold no pointer memcmp may be given.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Noise, so that every frame's subframes and lengths differ.
fs::path noise_wav(const fs::path& dir, const std::string& name, unsigned channels, unsigned rate,
                   double seconds, const std::string& codec) {
  fs::path out = dir / name;
  EXPECT_TRUE(run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "anoisesrc=color=pink:amplitude=0.4:sample_rate=" + std::to_string(rate) +
                            ":duration=" + std::to_string(seconds),
                        "-ac", std::to_string(channels), "-c:a", codec, out.string()}));
  return out;
}

struct SplitCase {
  std::string name;
  fs::path file;
  bool must_split;  // a sound file: the decode on several threads must carry through
};

void expect_same_as_one_thread(const SplitCase& k) {
  SCOPED_TRACE(k.name);
  Decoded one = decode_with(k.file, kOneThread);
  Decoded many = decode_with(k.file, kManyPieces);
  EXPECT_FALSE(one.split);
  if (k.must_split) {
    ASSERT_FALSE(one.error) << *one.error;
    EXPECT_TRUE(many.split);
    EXPECT_GT(one.samples.size(), 0u);
  }
  EXPECT_EQ(one.error, many.error);
  EXPECT_EQ(one.channels, many.channels);
  EXPECT_EQ(one.rate, many.rate);
  EXPECT_EQ(one.samples.size(), many.samples.size());
  EXPECT_TRUE(same_bits(one.samples, many.samples));
  EXPECT_EQ(one.overview.peaks, many.overview.peaks);
  EXPECT_EQ(one.overview.peaks_l, many.overview.peaks_l);
  EXPECT_EQ(one.overview.peaks_r, many.overview.peaks_r);
}

TEST(SplitDecode, FlacPiecesDecodeToExactlyTheSerialSamples) {
  TempEnv env;
  const fs::path& d = env.root();
  fs::path wav = noise_wav(d, "n.wav", 2, 44100, 1.3, "pcm_s16le");
  // 1001-frame blocks: 57 whole frames and a short last one of 273.
  fs::path odd = d / "odd.flac";
  ASSERT_TRUE(run_tool({"flac", "-s", "-f", "-b", "1001", "-o", odd.string(), wav.string()}));
  // FFmpeg's encoder, 24 bits in mono, 100000 frames: a short last block too.
  fs::path mono24 = d / "mono24.flac";
  ASSERT_TRUE(run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "anoisesrc=amplitude=0.4:sample_rate=48000", "-t", "2.0833333",
                        "-ac", "1", "-c:a", "flac", "-sample_fmt", "s32", mono24.string()}));
  // Hundreds of frames a few bytes long, with two-byte frame numbers.
  fs::path tiny = d / "tiny.flac";
  testing::write_flac(tiny.string(), {.rate = 48000, .channels = 3, .bits = 16, .block = 97,
                                      .frames = 700, .declared = 97 * 700, .value = -1234});
  // Damage one byte in the middle of the audio, and cut a file short mid-frame.
  std::string bytes = slurp(odd);
  std::string damaged = bytes;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
  spit(d / "damaged.flac", damaged);
  spit(d / "cut.flac", bytes.substr(0, bytes.size() * 3 / 5));
  // A header that declares fewer frames than the stream holds.
  std::string longer = slurp(tiny);
  longer[21] = static_cast<char>(longer[21] & 0xF0);  // total: the top bits only
  longer[22] = longer[23] = longer[24] = longer[25] = 0;
  longer[25] = 100;
  spit(d / "longer.flac", longer);

  for (const SplitCase& k : {SplitCase{"odd block size, short last frame", odd, true},
                             SplitCase{"24-bit mono", mono24, true},
                             SplitCase{"tiny frames, three channels", tiny, true},
                             SplitCase{"damaged frame", d / "damaged.flac", false},
                             SplitCase{"cut mid-frame", d / "cut.flac", false},
                             SplitCase{"more frames than declared", d / "longer.flac", false}})
    expect_same_as_one_thread(k);
  EXPECT_TRUE(env.pcm_files().empty());
}

// A WAV file written byte by byte: `tag` 1 (PCM) or 3 (float), or extensible with that
// sub-format; `data` as stored; `declared` the data chunk's length (the data's own by default).
// A LIST chunk of odd length (with its pad byte) comes before the format.
std::string wav_file(unsigned tag, unsigned bits, unsigned channels, uint32_t rate,
                     const std::string& data, std::optional<uint32_t> declared = std::nullopt,
                     bool extensible = false) {
  std::string h;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u16 = [&](unsigned v) { h += static_cast<char>(v & 0xFF); h += static_cast<char>((v >> 8) & 0xFF); };
  h += "RIFF";
  u32(0);  // readers take the chunks' own lengths
  h += "WAVE";
  h += "LIST";
  u32(5);
  h += std::string("INFOx") + '\0';
  h += "fmt ";
  u32(extensible ? 40 : 16);
  u16(extensible ? 0xFFFE : tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  if (extensible) {
    u16(22);
    u16(bits);
    u32(0);
    u16(tag);
    h += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  h += "data";
  u32(declared.value_or(static_cast<uint32_t>(data.size())));
  return h + data;
}

// Random bytes: every bit pattern of every sample size shows up, negative full scale included.
std::string random_bytes(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    b[i] = static_cast<char>(seed >> 24);
  }
  return b;
}

// Floats in [-2, 2), stored as 4 or 8 bytes each.
template <typename F>
std::string random_floats(size_t n, uint32_t seed) {
  std::string b;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    F v = static_cast<F>(static_cast<double>(seed) / 1073741824.0 - 2.0);
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return b;
}

TEST(SplitDecode, WavConvertsStraightToTheSamplesOfTheGeneralPath) {
  TempEnv env;
  const fs::path& d = env.root();
  const size_t frames = 30011;  // not a multiple of any piece size
  struct Made {
    std::string name;
    std::string bytes;
    bool must_split;
  };
  std::vector<Made> made = {
      {"u8 stereo", wav_file(1, 8, 2, 44100, random_bytes(frames * 2, 1)), true},
      {"s16 stereo", wav_file(1, 16, 2, 48000, random_bytes(frames * 4, 2)), true},
      {"s24 mono", wav_file(1, 24, 1, 96000, random_bytes(frames * 3, 3)), true},
      {"s32 stereo", wav_file(1, 32, 2, 48000, random_bytes(frames * 8, 4)), true},
      {"f32 stereo", wav_file(3, 32, 2, 48000, random_floats<float>(frames * 2, 5)), true},
      {"f64 mono", wav_file(3, 64, 1, 22050, random_floats<double>(frames, 6)), true},
      {"extensible s24 three channels",
       wav_file(1, 24, 3, 48000, random_bytes(frames * 9, 7), std::nullopt, true), true},
      // Three bytes of a partial last frame and the chunk's pad byte.
      {"odd data length", wav_file(1, 16, 2, 48000, random_bytes(frames * 4 + 3, 8) + '\0'), true},
      // The header promises more than the file holds, ending mid-frame.
      {"data chunk cut short",
       wav_file(1, 24, 2, 48000, random_bytes(frames * 6 - 4, 9), frames * 6 * 2), true},
      // Left to the general path: compressed and unusual layouts.
      {"A-law", wav_file(6, 8, 1, 8000, random_bytes(frames, 10)), false},
      {"12 bits", wav_file(1, 12, 1, 8000, random_bytes(frames * 2, 11)), false},
      {"no data", wav_file(1, 16, 2, 48000, ""), false},
  };
  std::vector<SplitCase> cases;
  for (const Made& m : made) {
    fs::path p = d / (m.name + ".wav");
    spit(p, m.bytes);
    cases.push_back({m.name, p, m.must_split});
  }
  for (const SplitCase& k : cases) expect_same_as_one_thread(k);
  // The unusual layouts never take the direct path.
  for (size_t i = 9; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(decode_with(cases[i].file, kManyPieces).split);
  }
  EXPECT_TRUE(env.pcm_files().empty());
}

TEST(SplitDecode, WavFromFfmpegTakesTheDirectPath) {
  TempEnv env;
  for (const std::string codec : {"pcm_s16le", "pcm_s24le", "pcm_f32le"}) {
    fs::path p = noise_wav(env.root(), codec + ".wav", 2, 48000, 0.7, codec);
    expect_same_as_one_thread({codec, p, true});
  }
}

// Streams of several blocks go to the PCM file through the writing threads, each block at its own
// place, and their overview is read back from the file: all of it must equal what the same decode
// gives in memory, where none of that happens.
TEST(SplitDecode, BlocksWrittenOnSeveralThreadsLandInOrder) {
  TempEnv env;
  const fs::path& d = env.root();
  fs::path wav = noise_wav(d, "long.wav", 2, 48000, 14.0, "pcm_s16le");
  struct Case {
    std::string name;
    std::vector<std::string> codec;
  };
  for (const Case& k : {Case{"long.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
                        Case{"long.flac", {"-c:a", "flac"}},
                        Case{"long.ogg", {"-c:a", "libvorbis"}}}) {
    SCOPED_TRACE(k.name);
    fs::path file = d / k.name;
    ASSERT_TRUE(testing::ffmpeg(wav, k.codec, file));
    Decoded mapped = decode_with(file, kOneThread);
    ASSERT_FALSE(mapped.error) << *mapped.error;
    EXPECT_GT(mapped.samples.size(), size_t{2} << 19);  // two whole blocks and a partial one
    std::string tmp = std::getenv("TMPDIR");
    spit(d / "plain", "x");
    ::setenv("TMPDIR", (d / "plain").c_str(), 1);  // no PCM folder: decoded in memory
    Decoded memory = decode_with(file, kOneThread);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_FALSE(memory.error) << *memory.error;
    EXPECT_TRUE(same_bits(mapped.samples, memory.samples));
    EXPECT_EQ(mapped.overview.peaks, memory.overview.peaks);
    EXPECT_EQ(mapped.overview.peaks_l, memory.overview.peaks_l);
    EXPECT_EQ(mapped.overview.peaks_r, memory.overview.peaks_r);
  }
  EXPECT_TRUE(env.pcm_files().empty());
}

}  // namespace
}  // namespace morvane::media
