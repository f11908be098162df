/*
 * Runs the import_audio command through the command table and checks its answer, the source it
 * leaves in the registry, the PCM files on disk and the messages sent on its progress channel. A
 * test builds its own ImportFixture, makes a reference file, where needed turns it into another
 * format or damages it, and then imports it. The registry and app state are shared between the
 * fixture and the command, so a test can look at or disturb them directly. The split setting,
 * TMPDIR and the file size limit are changed from outside the command and must be in place before
 * the import starts. The ffmpeg and flac tools have to be installed for the encoded cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include <cmath>
#include <fstream>

#include "app/jobs.hpp"
#include "media/commands.hpp"
#include "media/decode_internal.hpp"
#include "media/fixtures.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"
#include "support/file_size_limit.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using morvane::testing::invoke;
using morvane::testing::Outcome;
using morvane::testing::TestContext;
using testing::ffmpeg;
using testing::run_tool;
using testing::TempEnv;
using testing::tone;
using testing::write_reference;

constexpr size_t kFrames44 = 22050;  // half a second
constexpr size_t kFrames48 = 24000;

// The commands reach reg and app through tc.states, and the tests hold the same objects through
// these pointers. Members are destroyed in reverse order, so env goes last, after the context and
// the registry that may still hold sources.
struct ImportFixture {
  TempEnv env;
  TestContext tc;
  CommandTable table;
  std::shared_ptr<SourceRegistry> reg = std::make_shared<SourceRegistry>();
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  ImportFixture() {
    tc.states->manage(reg);
    tc.states->manage(app);
    register_app_commands(table);
    register_commands(table);
  }
  // Calls the command by name with JSON arguments, as a caller from the page would. The channel
  // travels as text, so channel 7 becomes "__CHANNEL__:7", and jobId is left out altogether when
  // none is given, not sent as null.
  Outcome import(const std::string& path, std::optional<std::string> job_id = std::nullopt,
                 uint32_t channel = 1) {
    json::Value args = {{"path", path}, {"channel", "__CHANNEL__:" + std::to_string(channel)}};
    if (job_id) args["jobId"] = *job_id;
    return invoke(table, tc.ctx(), "import_audio", args);
  }
  // Gives half a second only for 44100 and 48000; any other rate would get 24000 frames and so
  // another length.
  fs::path ref(unsigned channels, unsigned rate) {
    return write_reference(env.root(), rate == 44100 ? kFrames44 : kFrames48, channels, rate);
  }
};

// Files decoded on one thread, or cut into many pieces on several (the size alone decides
// otherwise, and the test files are small).
constexpr detail::ParallelSplit kOneThread{UINT64_MAX, 1, 1};
constexpr detail::ParallelSplit kManyPieces{1, 16, 4};
// Applies a split setting to the imports run while the object lives. The destructor puts back the
// default-constructed setting, not the one before, so two of these must not be nested: the end of
// the inner one would also undo the outer one.
struct SplitFor {
  explicit SplitFor(detail::ParallelSplit s) { detail::set_parallel_split_for_testing(s); }
  ~SplitFor() { detail::set_parallel_split_for_testing({}); }
};

struct ErrorStats {
  double max = 0, rms = 0;
};
// Difference between got[f] and want[f + lag] over frames [from, to).
ErrorStats frame_error(std::span<const float> got, const std::vector<float>& want, unsigned c,
                       int lag, size_t from, size_t to) {
  ErrorStats e;
  double sq = 0;
  size_t n = 0;
  for (size_t f = from; f < to; ++f) {
    // Signed, because a negative lag can point before the start of want. With lag -1088 and f
    // 1024, w is -64, and the test for w < 0 has to come before the cast to size_t.
    long w = static_cast<long>(f) + lag;
    // Frames outside either buffer are skipped and not counted, so output that is too short does
    // not show up here. The caller checks the frame count separately.
    if (w < 0 || static_cast<size_t>(w) * c + c > want.size() || f * c + c > got.size()) continue;
    for (unsigned ch = 0; ch < c; ++ch) {
      double d = std::fabs(static_cast<double>(got[f * c + ch]) - want[w * c + ch]);
      e.max = std::max(e.max, d);
      sq += d * d;
      ++n;
    }
  }
  // With nothing compared, the RMS error becomes huge so that an upper limit on it fails instead
  // of passing on no data. max stays 0 in that case.
  e.rms = n ? std::sqrt(sq / n) : 1e9;
  return e;
}

// Filled by position in the case table, so the order of the fields matters. kept_delay comes last
// and may be left out.
struct FormatCase {
  std::string name;
  unsigned channels;
  unsigned rate;
  std::string file;
  // ffmpeg output options; {"flac-cli", <pcm codec>} makes a WAV of that codec for the flac tool
  std::vector<std::string> codec;
  // For lossless cases this is one step of the sample size on a scale of -1 to 1: 1/32768 for 16
  // bits, 1/8388608 for 24 bits, 1/128 for 8 bits. Float must match exactly, hence 0.0.
  double tolerance;  // over the first 4096 frames: largest error, or RMS error when lossy
  bool lossy;
  // Raw AAC cannot declare its encoder delay: the priming frames stay and the end is rounded
  // up to whole 1024-frame packets.
  int kept_delay = 0;
};

TEST(ImportAudio, EveryFormatDecodesWithItsShapeAndSamples) {
  ImportFixture f;
  // Each case has its own file name, since all of them are written to the same folder. The g.FLAC
  // case also covers an extension in capitals.
  const std::vector<FormatCase> cases = {
      {"wav s16 mono 44.1k", 1, 44100, "a.wav", {"-c:a", "pcm_s16le"}, 1.0 / 32768, false},
      {"wav s24 stereo 48k", 2, 48000, "b.wav", {"-c:a", "pcm_s24le"}, 1.0 / 8388608, false},
      {"wav float stereo 48k", 2, 48000, "c.wav", {"-c:a", "pcm_f32le"}, 0.0, false},
      {"aiff s16 stereo 44.1k", 2, 44100, "d.aiff", {"-c:a", "pcm_s16be"}, 1.0 / 32768, false},
      {"aif s24 mono 48k", 1, 48000, "e.aif", {"-c:a", "pcm_s24be"}, 1.0 / 8388608, false},
      {"flac (flac tool) 16-bit stereo 44.1k", 2, 44100, "f.flac", {"flac-cli", "pcm_s16le"}, 1.0 / 32768, false},
      {"flac (flac tool) 8-bit mono 48k", 1, 48000, "f8.flac", {"flac-cli", "pcm_u8"}, 1.0 / 128, false},
      {"flac 24-bit mono 48k", 1, 48000, "g.FLAC", {"-c:a", "flac", "-sample_fmt", "s32"}, 1.0 / 8388608, false},
      {"flac stream named .wav", 2, 44100, "h.wav", {"-c:a", "flac", "-f", "flac"}, 1.0 / 32768, false},
      {"m4a alac stereo 44.1k", 2, 44100, "i.m4a", {"-c:a", "alac"}, 1.0 / 32768, false},
      {"mp3 stereo 44.1k", 2, 44100, "j.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0.03, true},
      {"mp3 mono 48k", 1, 48000, "k.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 0.03, true},
      {"m4a aac stereo 48k", 2, 48000, "l.m4a", {"-c:a", "aac", "-b:a", "192k"}, 0.08, true},
      {"m4a aac mono 44.1k", 1, 44100, "m.m4a", {"-c:a", "aac", "-b:a", "128k"}, 0.08, true},
      {"raw aac stereo 44.1k", 2, 44100, "n.aac", {"-c:a", "aac", "-b:a", "192k"}, 0.08, true, 1024},
      {"ogg vorbis stereo 44.1k", 2, 44100, "o.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, 0.03, true},
      {"ogg opus stereo 48k", 2, 48000, "p.ogg", {"-c:a", "libopus", "-b:a", "160k"}, 0.03, true},
      {"ogg opus mono 48k", 1, 48000, "q.ogg", {"-c:a", "libopus", "-b:a", "96k"}, 0.03, true},
      // Other containers are recognised by their content, whatever the extension says.
      {"caf alac named .m4a", 2, 44100, "r.m4a", {"-c:a", "alac", "-f", "caf"}, 1.0 / 32768, false},
      {"matroska opus named .ogg", 2, 48000, "s.ogg", {"-c:a", "libopus", "-f", "matroska"}, 0.03, true},
  };
  for (const FormatCase& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path ref = f.ref(k.channels, k.rate);
    fs::path out = f.env.root() / k.file;
    // The flac tool is given a WAV, so ffmpeg first converts the reference to the wanted sample
    // size and the tool then encodes that. "flac-cli" is only a marker here and never reaches
    // ffmpeg.
    if (k.codec.front() == "flac-cli") {
      fs::path pcm = f.env.root() / ("pcm-" + k.file + ".wav");
      ASSERT_TRUE(ffmpeg(ref, {"-c:a", k.codec.at(1)}, pcm));
      ASSERT_TRUE(run_tool({"flac", "-s", "-f", "-o", out.string(), pcm.string()}));
    } else {
      ASSERT_TRUE(ffmpeg(ref, k.codec, out));
    }
    Outcome o = f.import(out.string());
    // A failed ASSERT leaves the whole test, so the cases after it do not run; a failed EXPECT
    // lets the loop go on. SCOPED_TRACE names the case in either message.
    ASSERT_TRUE(o.ok) << o.text;
    auto info = json::Value::parse(o.text);
    EXPECT_EQ(info["path"], out.string());
    EXPECT_EQ(info["channels"], k.channels);
    EXPECT_EQ(info["sampleRate"], k.rate);
    // The number of peaks is the same for 22050 and 24000 frames and for one or two channels. Only
    // peaksR depends on the channels, and it is empty for mono.
    EXPECT_EQ(info["peaks"].size(), 8000u);
    EXPECT_EQ(info["peaksR"].size(), k.channels == 2 ? 16000u : 0u);
    SourcePtr src = f.reg->get_source(info["id"]);
    ASSERT_TRUE(src);
    EXPECT_TRUE(src->is_mapped());
    size_t expected = k.rate == 44100 ? kFrames44 : kFrames48;
    // Adding 1023 before the whole-number division rounds up to full packets. For raw AAC, 22050 +
    // 1024 = 23074 frames need 23 packets, which is 23552 frames.
    if (k.kept_delay) expected = (expected + k.kept_delay + 1023) / 1024 * 1024;
    EXPECT_EQ(src->frames(), expected);
    EXPECT_DOUBLE_EQ(info["durationSec"].get<double>(),
                     static_cast<double>(src->frames()) / k.rate);
    // Lossless formats match sample for sample from the first frame; lossy ones match the
    // source closely from the first frame on, which fails at once if any encoder delay was
    // left in (or too much was cut).
    auto want = tone(expected, k.channels, k.rate);
    auto got = src->samples();
    // Frame f of the output belongs to frame f - kept_delay of the tone. For raw AAC the
    // comparison starts at output frame 1024 against tone frame 0, which leaves the priming frames
    // out.
    const int d = -k.kept_delay;
    const size_t from = k.kept_delay, to = from + 4096;
    ErrorStats e = frame_error(got, want, k.channels, d, from, to);
    if (!k.lossy) {
      EXPECT_LE(e.max, k.tolerance);
    } else {
      EXPECT_LE(e.rms, k.tolerance);
      // A small RMS error proves alignment only if a shifted tone would not fit as well. Moving
      // the comparison 64 frames either way must therefore give an error above 0.05.
      for (int lag : {-64, 64})
        EXPECT_GT(frame_error(got, want, k.channels, d + lag, from, to).rms, 0.05) << lag;
    }
  }
}

TEST(ImportAudio, BadInputGivesItsErrorAndLeavesNoPcmFile) {
  ImportFixture f;
  fs::path root = f.env.root();
  fs::path ref = f.ref(2, 44100);
  // The temporary stream creates the file and closes it at the end of the statement, so the file
  // is complete before any import opens it. The other one-line writes rely on the same thing.
  std::ofstream(root / "empty.wav");
  std::ofstream(root / "text.wav") << "this is not audio, just some words\n";
  // Valid WAV data under a .flac name is expected to be refused, while a FLAC stream named .wav
  // imports in the format test above.
  fs::copy_file(ref, root / "wav-named.flac");
  {
    // The temporary ifstream lives until the end of this full expression, and the string is filled
    // before that. Thirty bytes stop short of the end of a WAV's 12-byte RIFF header and its fmt
    // chunk of at least 24 bytes.
    std::string whole((std::istreambuf_iterator<char>(std::ifstream(ref, std::ios::binary).rdbuf())), {});
    std::ofstream(root / "cut.wav", std::ios::binary) << whole.substr(0, 30);
  }
  ASSERT_TRUE(ffmpeg(ref, {"-c:a", "flac"}, root / "whole.flac"));
  {
    std::string whole((std::istreambuf_iterator<char>(std::ifstream(root / "whole.flac", std::ios::binary).rdbuf())), {});
    // The start of the file is whole, so it is recognised as FLAC and the error comes only while
    // decoding. That makes this the case where samples may already have been written when the
    // import fails.
    std::ofstream(root / "cut.flac", std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  // An ordinary blocking open of a FIFO for reading waits until a writer appears. None ever does
  // here, so an import that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0600), 0);  // must not block the import
  fs::create_directories(root / "folder.flac");
  struct Case {
    std::string path;
    std::string error_start;
  };
  // The same trouble is worded differently by extension: a missing file or one that is not a
  // regular file gives "open failed" for .wav but "unsupported_format" for .flac.
  for (const Case& k : {
           Case{(root / "empty.wav").string(), "unsupported_format: "},
           Case{(root / "text.wav").string(), "unsupported_format: "},
           Case{(root / "cut.wav").string(), "unsupported_format: "},
           Case{(root / "wav-named.flac").string(), "unsupported_format: "},
           Case{(root / "cut.flac").string(), "decode error: "},
           Case{(root / "missing.wav").string(), "open failed: No such file or directory (os error 2)"},
           Case{(root / "missing.flac").string(), "unsupported_format: No such file or directory (os error 2)"},
           Case{(root / "fifo.wav").string(), "open failed: not a regular file"},
           Case{(root / "folder.flac").string(), "unsupported_format: not a regular file"},
           Case{"relative.wav", "path must be absolute"},
           Case{(root / "notes.txt").string(), "audio file extension not allowed: .txt"},
           Case{(root / ".." / "x.wav").string(), "path traversal is not allowed"},
       }) {
    Outcome o = f.import(k.path);
    EXPECT_FALSE(o.ok) << k.path;
    // rfind with position 0 can match only at the very start, so this asks whether the answer
    // begins with error_start. Details after the prefix may vary.
    EXPECT_EQ(o.text.rfind(k.error_start, 0), 0u) << k.path << " answered " << o.text;
    // Checked after every case, so a file left behind is reported with the path that caused it.
    EXPECT_TRUE(f.env.pcm_files().empty()) << k.path;
  }
  EXPECT_EQ(f.reg->size(), 0u);
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A cut-off MP3 ends at the cut; damaged frames in the middle are skipped.
TEST(ImportAudio, TruncatedOrDamagedCompressedFilesDecodeWhatIsThere) {
  ImportFixture f;
  fs::path mp3 = f.env.root() / "whole.mp3";
  ASSERT_TRUE(ffmpeg(f.ref(2, 44100), {"-c:a", "libmp3lame", "-b:a", "128k"}, mp3));
  std::string whole = slurp(mp3);
  fs::path cut = f.env.root() / "cut.mp3";
  spit(cut, whole.substr(0, whole.size() / 2 + 37));
  Outcome o = f.import(cut.string());
  ASSERT_TRUE(o.ok) << o.text;
  double sec = json::Value::parse(o.text)["durationSec"].get<double>();
  // Half of a half-second file is about 0.25 s; the wide limits leave room for whole frames and
  // for encoder delay.
  EXPECT_GT(sec, 0.15);
  EXPECT_LT(sec, 0.4);

  std::string damaged = whole;
  // The bytes come from a fixed formula, so each run damages the file in the same way. At 128
  // kbit/s and 44.1 kHz an MP3 frame takes 417 or 418 bytes, so 400 bytes touch at most two frames
  // of 1152 samples, about 26 ms each. More than 0.4 s of the 0.5 s must therefore remain.
  for (size_t i = whole.size() / 2; i < whole.size() / 2 + 400; ++i) damaged[i] = static_cast<char>(i * 7919);
  fs::path bad = f.env.root() / "damaged.mp3";
  spit(bad, damaged);
  o = f.import(bad.string());
  ASSERT_TRUE(o.ok) << o.text;
  sec = json::Value::parse(o.text)["durationSec"].get<double>();
  EXPECT_GT(sec, 0.4);
  EXPECT_LE(sec, 0.5);
}

// The same stream with the total frame count in its header set to "unknown".
fs::path flac_without_total(const fs::path& flac) {
  std::string b = slurp(flac);
  // STREAMINFO starts at byte 8; its 36-bit total sample count ends at byte 25.
  b[21] = static_cast<char>(b[21] & 0xF0);
  // The total is the low half of byte 21 plus bytes 22 to 25, 4 + 32 = 36 bits, and FLAC takes 0
  // as unknown. The high half of byte 21 holds part of the sample size and has to survive, hence
  // the 0xF0 mask.
  for (int i = 22; i < 26; ++i) b[i] = 0;
  fs::path out = flac.parent_path() / ("nototal-" + flac.filename().string());
  spit(out, b);
  return out;
}

// The page's progress bar: the first message is 0 and the last 100, all in the "decode" stage.
TEST(ImportAudio, ProgressRunsFromZeroToHundred) {
  ImportFixture f;
  fs::path ref = write_reference(f.env.root(), 70000, 2, 48000);
  fs::path flac = f.env.root() / "long.flac";
  ASSERT_TRUE(ffmpeg(ref, {"-c:a", "flac"}, flac));
  // The four runs share one shell, which keeps messages by channel. Each run gets its own number,
  // 7 to 10, so that front() and back() belong to that run alone.
  uint32_t channel = 7;
  for (const auto& [split, p] : {std::pair{kOneThread, ref}, std::pair{kOneThread, flac},
                                 std::pair{kManyPieces, ref}, std::pair{kManyPieces, flac}}) {
    SCOPED_TRACE(p.string() + (split.threads > 1 ? " on several threads" : ""));
    SplitFor scope(split);
    // The counter keeps running across imports, so only the difference tells whether this one was
    // split. Without this check, a run meant for several threads could decode on one and still
    // pass.
    uint64_t splits = detail::split_decodes();
    Outcome o = f.import(p.string(), std::nullopt, channel);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(detail::split_decodes() - splits, split.threads > 1 ? 1u : 0u);
    auto msgs = f.tc.shell->channel(channel++);
    ASSERT_GE(msgs.size(), 3u);  // start, at least one report on the way, end
    EXPECT_EQ(msgs.front(), R"({"progress":0.0,"stage":"decode"})");
    EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"decode"})");
    float last = 0;
    for (const auto& m : msgs) {
      auto v = json::Value::parse(m);
      EXPECT_EQ(v["stage"], "decode");
      float p = v["progress"].get<float>();
      // Progress may stand still but not go back. Starting from 0 also rules out the -1 that
      // stands for an unknown total, as both files state their length.
      EXPECT_GE(p, last);
      last = p;
    }
  }
}

// A shell that asks for the job's cancellation as soon as the first report on the way arrives,
// the way the page's cancel button does while an import runs.
class CancellingShell : public morvane::testing::FakeShell {
 public:
  CancellingShell(std::shared_ptr<CancelledJobs> set, std::string id)
      : set_(std::move(set)), id_(std::move(id)) {}
  // Passes each message on to FakeShell, so it is recorded as usual, and asks for the cancellation
  // once, at the first message other than the starting 0. The comparison has to be made before msg
  // is moved from.
  bool send_channel(uint32_t channel, std::string msg) override {
    bool first_report = msg != R"({"progress":0.0,"stage":"decode"})";
    bool ok = FakeShell::send_channel(channel, std::move(msg));
    if (first_report && armed_) {
      armed_ = false;
      (void)cancel_job(set_, id_);
    }
    return ok;
  }
  // Cleared before the cancel request so that there is only one. The test reads it afterwards to
  // see that a report did arrive.
  bool armed_ = true;

 private:
  std::shared_ptr<CancelledJobs> set_;
  std::string id_;
};

TEST(ImportAudio, CancelDuringImportStopsAndFreesTheId) {
  ImportFixture f;
  fs::path ref = write_reference(f.env.root(), 70000, 2, 48000);
  fs::path flac = f.env.root() / "long.flac";
  ASSERT_TRUE(ffmpeg(ref, {"-c:a", "flac"}, flac));
  // Without a total the share done is unknown (-1), but the import still stops when asked.
  fs::path no_total = flac_without_total(flac);
  for (const auto& [split, p] :
       {std::pair{kOneThread, ref}, std::pair{kOneThread, flac}, std::pair{kOneThread, no_total},
        std::pair{kManyPieces, ref}, std::pair{kManyPieces, flac}}) {
    SCOPED_TRACE(p.string() + (split.threads > 1 ? " on several threads" : ""));
    SplitFor scope(split);
    // A new shell for each run starts armed and with no messages. It is given the app's own set of
    // cancelled jobs, the one the import command looks at; f.import cannot be used here because it
    // takes its shell from tc.
    auto shell = std::make_shared<CancellingShell>(f.app->cancelled_jobs, "job-1");
    Context ctx{f.tc.states, shell};
    json::Value args = {{"path", p.string()}, {"channel", "__CHANNEL__:3"}, {"jobId", "job-1"}};
    Outcome o = invoke(f.table, ctx, "import_audio", args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "cancelled");
    EXPECT_FALSE(shell->armed_);
    auto msgs = shell->channel(3);
    ASSERT_EQ(msgs.size(), 2u);  // the start and the report after which it stopped
    if (p == no_total) {
      EXPECT_EQ(msgs[1], R"({"progress":-1.0,"stage":"decode"})");
    }
    EXPECT_TRUE(f.env.pcm_files().empty());
    EXPECT_EQ(f.reg->size(), 0u);
    // An id left in the set would cancel the next import that uses it, which is what the second
    // run below would show.
    EXPECT_EQ(f.app->cancelled_jobs->lock()->count("job-1"), 0u);
    // The same id runs a new import to its end.
    o = f.import(p.string(), "job-1");
    EXPECT_TRUE(o.ok) << o.text;
    EXPECT_EQ(f.env.pcm_files().size(), 1u);
    // Keeping no sources empties the registry and lets go of the PCM file, so the next round can
    // again expect no files and a size of 0.
    f.reg->retain_sources({});
  }
}

TEST(ImportAudio, WithoutAPcmFolderDecodesIntoMemory) {
  ImportFixture f;
  fs::path ref = f.ref(1, 44100);
  // TMPDIR is pointed at this regular file, so no folder can be created beneath it and the import
  // has nowhere to put a PCM file. It must still succeed, with the samples held in memory.
  std::ofstream(f.env.root() / "plain") << "x";
  ::setenv("TMPDIR", (f.env.root() / "plain").c_str(), 1);
  Outcome o = f.import(ref.string());
  ASSERT_TRUE(o.ok) << o.text;
  auto info = json::Value::parse(o.text);
  SourcePtr src = f.reg->get_source(info["id"]);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->is_mapped());
  EXPECT_EQ(src->frames(), kFrames44);
  // The overview of an in-memory decode is the same as that of a mapped one.
  ::setenv("TMPDIR", (f.env.root() / "tmp").c_str(), 1);
  Outcome mapped = f.import(ref.string());
  ASSERT_TRUE(mapped.ok);
  auto info2 = json::Value::parse(mapped.text);
  EXPECT_EQ(info["peaks"], info2["peaks"]);
  EXPECT_EQ(info["peaksL"], info2["peaksL"]);
}

// A PCM file that cannot take the decoded samples: a failure while decoding is the import's
// error; a failure when the last buffer is written out falls back to decoding into memory.
TEST(ImportAudio, ScratchWriteFailures) {
  ImportFixture f;
  fs::path longer = write_reference(f.env.root(), 48000, 2, 48000);  // 384000 bytes decoded
  fs::path shorter = f.ref(2, 48000);                               // 192000 bytes decoded
  // Declared outside the block so that the results are checked after the limit is lifted. The
  // reference files are likewise written before it starts, so that it bears on the imports and not
  // on the preparation.
  Outcome failed, in_memory;
  std::string log;
  {
    // A frame is two 4-byte floats, so the imports need 48000 * 8 = 384000 and 24000 * 8 = 192000
    // bytes. Both are over the limit; the two outcomes differ by when the write fails, not by
    // whether the data fits.
    morvane::testing::ScopedFileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    failed = f.import(longer.string());
    ::testing::internal::CaptureStderr();
    in_memory = f.import(shorter.string());
    log = ::testing::internal::GetCapturedStderr();
  }

  EXPECT_FALSE(failed.ok);
  // The cut keeps a failure message short, as a successful answer would hold thousands of peaks.
  // The expected text has 50 characters, so extra text after it would still be noticed.
  EXPECT_EQ(failed.text.substr(0, 80), "scratch write failed: File too large (os error 27)");
  ASSERT_TRUE(in_memory.ok) << in_memory.text.substr(0, 80);
  EXPECT_NE(log.find("[morvane] mmap scratch failed (File too large (os error 27)); falling back "
                     "to in-memory decode"),
            std::string::npos);
  SourcePtr src = f.reg->get_source(json::Value::parse(in_memory.text)["id"]);
  ASSERT_TRUE(src);
  EXPECT_FALSE(src->is_mapped());
  EXPECT_EQ(src->frames(), kFrames48);
  EXPECT_TRUE(f.env.pcm_files().empty());
}

TEST(ImportAudio, ImportsRunningTogetherGetTheirOwnIdsAndFiles) {
  ImportFixture f;
  fs::path a = f.ref(2, 48000), b = f.ref(1, 44100);
  std::vector<std::shared_ptr<morvane::testing::Answer>> answers;
  // Odd rounds import a and even ones b, so each file is imported twice and even the same path
  // must give separate ids and PCM files. All four are started before the first wait, which lets
  // them overlap.
  for (int i = 0; i < 4; ++i) {
    auto answer = std::make_shared<morvane::testing::Answer>();
    json::Value args = {{"path", (i % 2 ? a : b).string()}, {"channel", "__CHANNEL__:9"}};
    ASSERT_TRUE(invoke_handler(f.table, Invocation{"import_audio", args, answer}, f.tc.ctx()));
    answers.push_back(answer);
  }
  std::set<std::string> ids;
  for (auto& answer : answers) {
    auto r = answer->wait();
    // The first half of the answer says whether it succeeded and the second holds its text. An
    // answer that never came is told apart from an error.
    ASSERT_TRUE(r && r->first) << (r ? r->second : "no answer");
    ids.insert(json::Value::parse(r->second)["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(f.reg->size(), 4u);
  EXPECT_EQ(f.env.pcm_files().size(), 4u);
}

TEST(ImportAudio, RegistryThatCannotTakeTheSourceAnswersAnError) {
  ImportFixture f;
  fs::path ref = f.ref(1, 44100);
  // Makes the registry's map unusable before the import, so the file itself is fine and the
  // failure lies in storing the source. The PCM file must then be gone too, since no source is
  // left to own it.
  f.reg->map().poison();
  ::testing::internal::CaptureStderr();
  Outcome o = f.import(ref.string());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, kRegistryUnavailable);
  EXPECT_TRUE(f.env.pcm_files().empty());
}

}  // namespace
}  // namespace morvane::media
