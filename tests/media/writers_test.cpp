/*
 * Tests the output side of the media code: peak overviews, WAV result files, PCM scratch files and
 * the publishing step that joins them. The peak tests compare computed buckets with hand-worked
 * values and the streaming accumulator with the whole-buffer function. The file tests work in a
 * TempEnv folder and check both the bytes written and what is left on disk after a failure or
 * after the last owner goes. Ownership of a PCM file passes from writer to source on finish(), and
 * the file lives until the last SourcePtr is dropped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "app/json_write.hpp"
#include "media/peak_accumulator.hpp"
#include "media/pcm_scratch.hpp"
#include "media/result_writers.hpp"
#include "media/temp_env.hpp"
#include "support/file_size_limit.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using testing::TempEnv;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 count as different, and a
// NaN equals a NaN with the same bits.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

TEST(PeakOverview, BucketsOfShortAndOddLengths) {
  // 3 frames: one frame per bucket, the rest empty.
  auto ov = compute_peak_overview(std::vector<float>{0.1f, -0.5f, 0.3f}, 1);
  // The bucket count is fixed at 8000 whatever the length. peaks holds one absolute maximum per
  // bucket, while peaks_l holds a minimum and a maximum, at 2b and 2b + 1, hence 16000 values.
  ASSERT_EQ(ov.peaks.size(), 8000u);
  ASSERT_EQ(ov.peaks_l.size(), 16000u);
  EXPECT_TRUE(ov.peaks_r.empty());
  EXPECT_FLOAT_EQ(ov.peaks[0], 0.1f);
  EXPECT_FLOAT_EQ(ov.peaks[1], 0.5f);
  EXPECT_FLOAT_EQ(ov.peaks[2], 0.3f);
  // With a single frame in the bucket, minimum and maximum are both that sample. A zero starting
  // value must not leak into the pair.
  EXPECT_EQ(ov.peaks_l[2], -0.5f);
  EXPECT_EQ(ov.peaks_l[3], -0.5f);
  for (size_t b = 3; b < 8000; ++b) {
    ASSERT_EQ(ov.peaks[b], 0.0f) << b;
    ASSERT_EQ(ov.peaks_l[2 * b], 0.0f);
    ASSERT_EQ(ov.peaks_l[2 * b + 1], 0.0f);
  }

  // 8001 frames: two frames per bucket, frame 8000 alone in bucket 4000.
  std::vector<float> s(8001, 0.25f);
  // 8001 frames over 8000 buckets round up to 2 frames each. Frame 8000 therefore falls in bucket
  // 8000 / 2 = 4000, and frame 7999 shares bucket 3999 with frame 7998, which is 0.25.
  s[8000] = -0.75f;
  s[7999] = 0.5f;
  ov = compute_peak_overview(s, 1);
  EXPECT_EQ(ov.peaks[3999], 0.5f);
  EXPECT_EQ(ov.peaks_l[2 * 3999], 0.25f);
  EXPECT_EQ(ov.peaks_l[2 * 3999 + 1], 0.5f);
  EXPECT_EQ(ov.peaks[4000], 0.75f);
  EXPECT_EQ(ov.peaks_l[8000], -0.75f);
  EXPECT_EQ(ov.peaks_l[8001], -0.75f);
  EXPECT_EQ(ov.peaks[4001], 0.0f);

  // 16000 stereo frames: every bucket holds exactly frames 2b and 2b + 1.
  std::vector<float> st(32000);
  // The left channel rises and the right one falls, so within a bucket the left minimum is in the
  // first frame and the right minimum in the second. Left is twice as large as right, so it
  // decides the overall peak.
  for (size_t f = 0; f < 16000; ++f) {
    st[2 * f] = static_cast<float>(f) / 16000.0f;
    st[2 * f + 1] = -static_cast<float>(f) / 32000.0f;
  }
  ov = compute_peak_overview(st, 2);
  ASSERT_EQ(ov.peaks_r.size(), 16000u);
  // First, inner and last bucket. For b = 1234 the frames are 2468 and 2469, whose samples start
  // at st[4936] and st[4938].
  for (size_t b : {size_t{0}, size_t{1234}, size_t{7999}}) {
    EXPECT_EQ(ov.peaks_l[2 * b], st[4 * b]);
    EXPECT_EQ(ov.peaks_l[2 * b + 1], st[4 * b + 2]);
    EXPECT_EQ(ov.peaks_r[2 * b], st[4 * b + 3]);
    EXPECT_EQ(ov.peaks_r[2 * b + 1], st[4 * b + 1]);
    EXPECT_EQ(ov.peaks[b], st[4 * b + 2]);
  }
}

TEST(PeakOverview, ExtraChannelsNonFiniteAndEmpty) {
  // Six channels: peaks over all six, L and R from the first two.
  std::vector<float> six = {0.1f, -0.2f, 0.3f, 0.4f, -0.9f, 0.5f};
  auto ov = compute_peak_overview(six, 6);
  // The 0.9 comes from the fifth channel, taken without its sign. That channel adds to peaks but
  // not to the left or right lists.
  EXPECT_EQ(ov.peaks[0], 0.9f);
  EXPECT_EQ(ov.peaks_l[0], 0.1f);
  EXPECT_EQ(ov.peaks_r[1], -0.2f);

  // +inf in the first channel: the min/max pair is cleaned to 0, peaks keeps it (null in JSON).
  ov = compute_peak_overview(std::vector<float>{kInf, 0.5f, kNaN, 0.25f}, 2);
  EXPECT_EQ(ov.peaks[0], kInf);
  EXPECT_EQ(ov.peaks_l[0], 0.0f);
  EXPECT_EQ(ov.peaks_l[1], 0.0f);
  EXPECT_EQ(ov.peaks[1], 0.25f);  // NaN never wins
  EXPECT_EQ(ov.peaks_l[2], 0.0f);  // only NaN seen: untouched, then cleaned
  // JSON has no way to write infinity, so the array writer puts null in its place.
  std::string js;
  json::json_f32_array(js, std::span<const float>(ov.peaks.data(), 2));
  EXPECT_EQ(js, "[null,0.25]");

  // No frames: zero lists, peaksR present for stereo; channel count 0 counts as mono.
  ov = compute_peak_overview({}, 2);
  EXPECT_EQ(ov.peaks_r.size(), 16000u);
  EXPECT_EQ(ov.peaks_l[0], 0.0f);
  ov = compute_peak_overview(std::vector<float>{0.5f}, 0);
  EXPECT_EQ(ov.peaks[0], 0.5f);
  EXPECT_TRUE(ov.peaks_r.empty());
}

// The streaming overview written during decoding must equal the one computed afterwards,
// including the frames of micro buckets cut by bucket boundaries.
TEST(PeakOverview, StreamingAccumulatorMatchesWholeBuffer) {
  // The fixed seed makes samples and chunk sizes repeat from run to run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  struct Case {
    uint64_t channels;
    size_t frames;
    size_t micro;
  };
  // The cases include no frames, fewer frames than buckets, and bucket sizes that do not line up
  // with the micro size. For example, 100003 frames round up to 13 per bucket against a micro size
  // of 64, and 296011 frames give 38 against 32.
  for (Case k : {Case{1, 0, 16}, Case{1, 3, 16}, Case{2, 8001, 16}, Case{2, 16000, 64},
                 Case{1, 100003, 64}, Case{3, 77777, 1024}, Case{2, 262149, 1 << 17},
                 Case{1, 8000 * 37 + 11, 32}}) {
    std::vector<float> s(k.frames * k.channels);
    for (auto& x : s) x = dist(rng);
    // The size guard keeps index 17 in range for the tiny cases. Both ways of computing must treat
    // NaN and infinity alike, and the 2.0 in the very last sample shows whether the tail is
    // counted.
    if (s.size() > 100) {
      s[17] = kNaN;
      s[s.size() / 2] = -kInf;
      s[s.size() - 1] = 2.0f;
    }
    PeakAccumulator acc(k.channels, k.micro);
    // Chunks of 1 to 5000 frames end at arbitrary places inside buckets. The offsets are
    // multiplied by the channel count, so a push always holds whole frames.
    std::uniform_int_distribution<size_t> chunk(1, 5000);
    for (size_t at = 0; at < k.frames;) {
      size_t n = std::min(chunk(rng), k.frames - at);
      acc.push(std::span<const float>(s).subspan(at * k.channels, n * k.channels));
      at += n;
    }
    EXPECT_EQ(acc.frames(), k.frames);
    // finish() is given the full buffer as well, so it must match the samples pushed before, in
    // the same order.
    auto streamed = acc.finish(s);
    auto whole = compute_peak_overview(s, k.channels);
    EXPECT_EQ(bits(streamed.peaks), bits(whole.peaks)) << k.frames;
    EXPECT_EQ(bits(streamed.peaks_l), bits(whole.peaks_l)) << k.frames;
    EXPECT_EQ(bits(streamed.peaks_r), bits(whole.peaks_r)) << k.frames;
  }
}

TEST(UniqueOutputPath, CountsUpPastTakenNames) {
  TempEnv env;
  fs::path dir = env.root();
  // The first choice has no number, and counting starts at -2. The function only picks a name, so
  // the test creates each file itself to make the name taken.
  EXPECT_EQ(unique_output_path(dir, "split-left-", "S"), dir / "split-left-S.wav");
  std::ofstream(dir / "split-left-S.wav") << "x";
  EXPECT_EQ(unique_output_path(dir, "split-left-", "S"), dir / "split-left-S-2.wav");
  std::ofstream(dir / "split-left-S-2.wav") << "x";
  EXPECT_EQ(unique_output_path(dir, "split-left-", "S"), dir / "split-left-S-3.wav");
  // A dangling link is taken too: writing through it would go elsewhere.
  fs::create_symlink(dir / "nowhere", dir / "split-left-S-3.wav");
  EXPECT_EQ(unique_output_path(dir, "split-left-", "S"), dir / "split-left-S-4.wav");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copying with memcpy avoids an unaligned read at offsets such as 46. The value is taken in the
// machine's own byte order, so these helpers expect a little-endian host, as WAV fields are.
uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t u16_at(const std::string& s, size_t at) {
  uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(WriteResultAudio, WritesFloatWavAndCreatesFolders) {
  TempEnv env;
  fs::path p = env.root() / "a" / "b" / "out.wav";
  // Three stereo frames. The 1.5 lies beyond full scale and must come back unchanged, because
  // float output is not clipped.
  std::vector<float> s = {0.5f, -0.25f, 1.5f, -1.0f, 0.0f, 0.125f};
  ASSERT_TRUE(write_result_audio(p, s, 2, 44100).ok());
  std::string f = read_file(p);
  // The header takes 58 bytes: 12 for RIFF and WAVE, 26 for the fmt chunk with its 18-byte body,
  // 12 for fact and 8 for the data chunk header. Six floats add 24.
  ASSERT_EQ(f.size(), 58u + 24u);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so here it is 82 - 8 = 74.
  EXPECT_EQ(u32_at(f, 4), f.size() - 8);
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(f, 20), 3);  // IEEE float
  EXPECT_EQ(u16_at(f, 22), 2);
  EXPECT_EQ(u32_at(f, 24), 44100u);
  EXPECT_EQ(u32_at(f, 28), 44100u * 8);
  EXPECT_EQ(u16_at(f, 32), 8);
  EXPECT_EQ(u16_at(f, 34), 32);
  EXPECT_EQ(f.substr(38, 4), "fact");
  // The fact chunk counts frames, not samples: 6 samples in 2 channels are 3.
  EXPECT_EQ(u32_at(f, 46), 3u);
  EXPECT_EQ(f.substr(50, 4), "data");
  EXPECT_EQ(u32_at(f, 54), 24u);
  EXPECT_EQ(std::memcmp(f.data() + 58, s.data(), 24), 0);
}

TEST(WriteResultAudio, PastTheRiffLimitWritesRf64ThatFfmpegReads) {
  // A result whose RIFF size does not fit (here a limit of 400 bytes stands for 4 GiB) is kept
  // as RF64 instead of being refused.
  TempEnv env;
  fs::path p = env.root() / "long.wav";
  // 600 floats take 2400 bytes, well past the limit of 400 passed below.
  std::vector<float> s(2 * 300);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(std::sin(0.01 * i));
  ASSERT_TRUE(write_result_audio(p, s, 2, 48000, 400).ok());
  std::string f = read_file(p);
  EXPECT_EQ(f.substr(0, 4), "RF64");
  EXPECT_EQ(f.substr(12, 4), "ds64");
  // FFmpeg decodes the file to raw 32-bit floats, so the comparison shows that another reader
  // finds every sample where the header says it is.
  std::string decoded;
  FILE* pipe = ::popen(("ffmpeg -v error -i '" + p.string() + "' -f f32le -").c_str(), "r");
  ASSERT_TRUE(pipe);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) decoded.append(buf, n);
  ::pclose(pipe);
  ASSERT_EQ(decoded.size(), s.size() * 4);
  EXPECT_EQ(std::memcmp(decoded.data(), s.data(), decoded.size()), 0);
}

TEST(WriteResultAudio, FailuresAnswerAudioNotSavedAndLeaveNoFile) {
  TempEnv env;
  std::vector<float> s(4096, 0.5f);
  // A folder that cannot be made: its parent is a regular file.
  std::ofstream(env.root() / "plain") << "x";
  fs::path bad = env.root() / "plain" / "sub" / "out.wav";
  ::testing::internal::CaptureStderr();
  // The caller gets only a fixed error key; the path and the system's reason go to the log on
  // stderr.
  Status r = write_result_audio(bad, s, 1, 48000);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.error(), "err.audioNotSaved");
  EXPECT_NE(log.find("[morvane] could not write " + bad.string() + ": "), std::string::npos);
  EXPECT_FALSE(fs::exists(env.root() / "plain" / "sub"));

  // A write that fails half-way (the file size limit) removes the partial file.
  fs::path p = env.root() / "half.wav";
  {
    // 4096 samples need 16384 bytes, so the write runs into the limit part-way. The limit and the
    // stderr capture stay inside this block so that the checks after it run normally.
    morvane::testing::ScopedFileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    ::testing::internal::CaptureStderr();
    r = write_result_audio(p, s, 1, 48000);
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(r.error(), "err.audioNotSaved");
  EXPECT_FALSE(fs::exists(p));

  // Zero channels is refused like any other failure and leaves no file behind.
  EXPECT_EQ(write_result_audio(env.root() / "zero.wav", s, 0, 48000).error(),
            "err.audioNotSaved");
  EXPECT_FALSE(fs::exists(env.root() / "zero.wav"));
}

TEST(PcmScratch, MappedPrivateFileLivesAsLongAsTheSource) {
  TempEnv env;
  std::vector<float> s = {0.1f, 0.2f, 0.3f, 0.4f};
  SourcePtr src = write_pcm_scratch(s, 2, 48000, 2);
  ASSERT_TRUE(src->is_mapped());
  ASSERT_TRUE(src->pcm_path().has_value());
  fs::path file = *src->pcm_path();
  EXPECT_EQ(file.parent_path(), pcm_dir());
  // The process number in the name is what lets the sweep tell this process's files from those of
  // others.
  EXPECT_EQ(file.filename().string().rfind("src-" + std::to_string(::getpid()) + "-", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pcm_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(src->frames(), 2u);
  EXPECT_EQ(src->channels(), 2u);
  ASSERT_EQ(src->samples().size(), 4u);
  EXPECT_EQ(src->samples()[3], 0.4f);
  // Two references now share one file. Dropping the first must leave it in place, and dropping the
  // second must delete it.
  SourcePtr other = src;
  drop_source(src);
  EXPECT_TRUE(fs::exists(file));
  drop_source(other);
  EXPECT_FALSE(fs::exists(file));
}

TEST(PcmScratch, UnusableFolderFallsBackToMemory) {
  TempEnv env;
  std::vector<float> s = {0.5f, -0.5f};
  // The temporary folder is a regular file: no PCM folder can be made.
  std::ofstream(env.root() / "notdir") << "x";
  ::setenv("TMPDIR", (env.root() / "notdir").c_str(), 1);
  // Losing the folder is not an error for the caller: the samples are kept in memory, with no path
  // and no mapping.
  SourcePtr src = write_pcm_scratch(s, 1, 8000, 2);
  EXPECT_FALSE(src->is_mapped());
  EXPECT_FALSE(src->pcm_path().has_value());
  EXPECT_EQ(src->samples()[1], -0.5f);

  // A PCM folder that is a link to somewhere else is refused, not followed.
  ::setenv("TMPDIR", (env.root() / "tmp").c_str(), 1);
  fs::create_directories(env.root() / "elsewhere");
  // pcm_dir() follows the current TMPDIR, so the link sits exactly where the writer will look. The
  // target staying empty shows that nothing was written through it.
  fs::create_directory_symlink(env.root() / "elsewhere", pcm_dir());
  src = write_pcm_scratch(s, 1, 8000, 2);
  EXPECT_FALSE(src->is_mapped());
  EXPECT_TRUE(fs::is_empty(env.root() / "elsewhere"));
}

TEST(PcmScratch, StreamingWriterDeletesUnfinishedFiles) {
  TempEnv env;
  auto w = PcmScratchWriter::create();
  ASSERT_TRUE(w);
  std::string path = w->path();
  std::vector<float> big(100000);
  // Each sample equals its index. Floats hold whole numbers of this size exactly, so a misplaced
  // sample would be noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  // Two pushes of unequal size, 7 and then 99993 samples, must join without a gap.
  ASSERT_TRUE(w->push(std::span<const float>(big).subspan(0, 7)).ok());
  ASSERT_TRUE(w->push(std::span<const float>(big).subspan(7)).ok());
  EXPECT_EQ(w->samples_written(), 100000u);
  auto src = w->finish(2, 44100);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ((*src)->frames(), 50000u);
  EXPECT_EQ((*src)->samples()[99999], 99999.0f);
  // After finish() the file belongs to the source, so further pushes are refused instead of
  // changing samples in use.
  EXPECT_EQ(w->push(big).error(), "source writer already finished");
  w.reset();
  EXPECT_TRUE(fs::exists(path));  // owned by the source now
  src = err("released");
  EXPECT_FALSE(fs::exists(path));

  auto dropped = PcmScratchWriter::create();
  std::string dropped_path = dropped->path();
  ASSERT_TRUE(dropped->push(big).ok());
  // Without finish() the writer still owns the file and deletes it when destroyed.
  dropped.reset();
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_TRUE(env.pcm_files().empty());
}

TEST(PcmScratch, SweepRemovesOnlyOtherProcessesFiles) {
  TempEnv env;
  fs::path d = env.root() / "pcm";
  fs::create_directories(d / "dir.pcm");
  for (const char* n : {"src-1234-5.pcm", "src-123-4.pcm", "notes.PCM", "a.pcm.bak", "src-9-1.pcm",
                        "x-1230-.pcm"})
    std::ofstream(d / n) << "x";
  // Three files go: src-1234-5.pcm, src-9-1.pcm and x-1230-.pcm. The dash after the number
  // matters, since src-1234-5.pcm begins with src-123 too. The process's own file, names not
  // ending in lower-case .pcm, and the folder dir.pcm stay.
  EXPECT_EQ(sweep_stale_pcm_files(d, 123), 3u);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(d)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"src-123-4.pcm", "notes.PCM", "a.pcm.bak", "dir.pcm"}));
  EXPECT_EQ(sweep_stale_pcm_files(env.root() / "missing", 123), 0u);
  // A link in place of the folder is not followed.
  fs::create_directory_symlink(d, env.root() / "link");
  std::ofstream(d / "src-1-1.pcm") << "x";
  EXPECT_EQ(sweep_stale_pcm_files(env.root() / "link", 123), 0u);
  EXPECT_TRUE(fs::exists(d / "src-1-1.pcm"));
}

TEST(PublishResultSource, WritesRegistersAndDescribes) {
  TempEnv env;
  SourceRegistry reg;
  std::vector<float> s = {0.5f, -0.5f, 0.25f, 0.0f};
  auto info = publish_result_source(reg, "split-left-", s, 2, 48000);
  ASSERT_TRUE(info.ok()) << info.error();
  // The path starts at the XDG_DATA_HOME that TempEnv set, and the new source id is part of the
  // file name.
  fs::path expected = env.root() / "data" / kBundleId / "sources" / ("split-left-" + info->id + ".wav");
  EXPECT_EQ(info->path, expected.string());
  EXPECT_TRUE(fs::exists(expected));
  EXPECT_EQ(info->channels, 2u);
  EXPECT_EQ(info->sample_rate, 48000u);
  // Four samples in two channels are two frames, so the duration is 2 / 48000 s.
  EXPECT_DOUBLE_EQ(info->duration_sec, 2.0 / 48000.0);
  EXPECT_EQ(info->peaks[0], 0.5f);
  EXPECT_EQ(info->peaks_r.size(), 16000u);
  // Publishing also registers the source under the returned id. It is backed by a PCM file of its
  // own, separate from the WAV file.
  SourcePtr src = reg.get_source(info->id);
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->is_mapped());

  // A registry that cannot take the source answers an error, and the PCM file goes with it.
  reg.map().poison();
  ::testing::internal::CaptureStderr();
  auto refused = publish_result_source(reg, "fix-", s, 2, 48000);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused.error(), kRegistryUnavailable);
  EXPECT_EQ(env.pcm_files().size(), 1u);  // only the first source's file
}

TEST(PathText, InvalidUtf8BecomesReplacement) {
  // Valid UTF-8, here a two-byte character, passes through unchanged.
  EXPECT_EQ(path_text("/a/b\xC3\xA5.wav"), "/a/b\xC3\xA5.wav");
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, stored as EF BF BD. The literals are
  // split because the letter b would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(path_text("/a/\xFF" "b.wav"), "/a/\xEF\xBF\xBD" "b.wav");
}

}  // namespace
}  // namespace morvane::media
