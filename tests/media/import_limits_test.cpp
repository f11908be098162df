// What an imported file may make the decoder do: only audio decoders ever see its bytes, its
// sample rate must be one audio is recorded at, and what it decodes to must fit where it goes.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <set>

#include "app/jobs.hpp"
#include "media/commands.hpp"
#include "media/decode.hpp"
#include "media/fixtures.hpp"
#include "media/flac_writer.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"

namespace {

std::mutex g_opened_m;
std::set<std::string> g_opened;  // "video:h264", "audio:aac", ...

}  // namespace

// Every decoder that opens in this test program, FFmpeg's own stream probing included, passes
// through here and is noted when it opened.
extern "C" int avcodec_open2(AVCodecContext* ctx, const AVCodec* codec, AVDictionary** options) {
  using Fn = int (*)(AVCodecContext*, const AVCodec*, AVDictionary**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "avcodec_open2"));
  int r = real(ctx, codec, options);
  const AVCodec* c = codec ? codec : ctx->codec;
  if (r >= 0 && c) {
    std::lock_guard lk(g_opened_m);
    g_opened.insert(std::string(av_get_media_type_string(c->type)) + ":" + c->name);
  }
  return r;
}

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using morvane::testing::invoke;
using morvane::testing::Outcome;
using morvane::testing::TestContext;
using testing::FlacSpec;
using testing::TempEnv;

struct Importer {
  TempEnv env;
  TestContext tc;
  CommandTable table;
  std::shared_ptr<SourceRegistry> reg = std::make_shared<SourceRegistry>();
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  Importer() {
    tc.states->manage(reg);
    tc.states->manage(app);
    register_commands(table);
  }
  ~Importer() { set_decode_budgets_for_testing({}); }
  Outcome import(const fs::path& path) {
    return invoke(table, tc.ctx(), "import_audio",
                  {{"path", path.string()}, {"channel", "__CHANNEL__:1"}});
  }
  // Progress messages sent so far.
  size_t messages() { return tc.shell->channel(1).size(); }
};

TEST(ImportLimits, OnlyTheAudioTrackOfAFileEverReachesADecoder) {
  Importer f;
  fs::path m4a = f.env.root() / "with-video.m4a";
  ASSERT_TRUE(testing::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=64x48:rate=5:duration=0.6", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=44100:duration=0.6", "-c:v",
                                 "libx264", "-c:a", "aac", "-shortest", m4a.string()}));
  {
    std::lock_guard lk(g_opened_m);
    g_opened.clear();
  }
  Outcome o = f.import(m4a);
  ASSERT_TRUE(o.ok) << o.text;
  auto info = json::Value::parse(o.text);
  EXPECT_EQ(info["sampleRate"], 44100);
  EXPECT_EQ(info["channels"], 1);
  std::lock_guard lk(g_opened_m);
  EXPECT_FALSE(g_opened.empty()) << "the audio decoder is seen here";
  for (const std::string& d : g_opened) EXPECT_EQ(d.rfind("audio:", 0), 0u) << d;
}

TEST(ImportLimits, SampleRatesOutsideTheAudioRangeAreRefused) {
  Importer f;
  struct Case {
    const char* ext;
    uint32_t rate;
    const char* error;  // nullptr: imports
  };
  const Case cases[] = {
      {"flac", 500, "unsupported sample rate: 500 Hz"},
      {"flac", 999, "unsupported sample rate: 999 Hz"},
      {"flac", 1000, nullptr},
      {"flac", 768000, nullptr},
      {"flac", 768001, "unsupported sample rate: 768001 Hz"},
      {"flac", 1048575, "unsupported sample rate: 1048575 Hz"},
      {"wav", 500, "unsupported sample rate: 500 Hz"},
      {"wav", 1000, nullptr},
      {"wav", 1000000, "unsupported sample rate: 1000000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.rate));
    fs::path p = f.env.root() / ("rate-" + std::to_string(c.rate) + "." + c.ext);
    if (std::string(c.ext) == "flac")
      testing::write_flac(p, FlacSpec{.rate = c.rate, .channels = 1, .block = 4096, .frames = 2});
    else
      testing::write_wav16(p, c.rate, 1, 4096);
    Outcome o = f.import(p);
    if (c.error) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c.error);
      auto probed = probe_audio(p.string());
      ASSERT_FALSE(probed.ok());
      EXPECT_EQ(probed.error(), c.error);
    } else {
      EXPECT_TRUE(o.ok) << o.text;
    }
    EXPECT_EQ(f.env.pcm_files().size(), f.reg->size()) << "no PCM file of a refused import";
  }
}

// A FLAC of a few kilobytes can stand for terabytes of samples. Its header's total is checked
// against the PCM folder's free space before anything is written, and a stream that declares no
// total stops when the space it may use runs out, never filling the disk.
TEST(ImportLimits, DecodedSizeIsBoundedByTheFreeSpaceOfThePcmFolder) {
  Importer f;
  const std::string full = "scratch write failed: No space left on device (os error 28)";

  // With 8 MB to spare, a 10 MB stream (8 channels of silence in blocks of 16384, which a file
  // of 700 bytes can hold) is refused: before decoding when its total says so, part-way when it
  // declares none.
  set_decode_budgets_for_testing({.scratch = 8u << 20});
  const uint64_t frames_per_file = 20ull * 16384;
  Outcome o;
  for (uint64_t declared : {frames_per_file, uint64_t(0)}) {
    SCOPED_TRACE(declared);
    fs::path p = f.env.root() / ("big-" + std::to_string(declared) + ".flac");
    testing::write_flac(
        p, FlacSpec{.channels = 8, .block = 16384, .frames = 20, .declared = declared});
    size_t before = f.messages();
    o = f.import(p);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, full);
    EXPECT_TRUE(f.env.pcm_files().empty());
    if (declared) {
      EXPECT_EQ(f.messages(), before) << "refused before decoding started";
    }
  }
  // What fits is imported.
  fs::path small = f.env.root() / "small.flac";
  testing::write_flac(
      small, FlacSpec{.channels = 2, .block = 16384, .frames = 16, .declared = 16 * 16384});
  o = f.import(small);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(json::Value::parse(o.text)["durationSec"], 16 * 16384 / 48000.0);
}

// A file may decode to no more than its format can pack into its size. FLAC frames of digital
// silence in blocks of 65535 (outside the streamable subset) pack almost three times what the
// densest subset stream can: such a file, a few hundred bytes for 10 MB of samples, is refused,
// before decoding when its header declares its length and part-way when not, by either decoder.
// Digital silence as real encoders pack it, the densest FLAC subset stream among them, imports.
TEST(ImportLimits, AFileDecodesToNoMoreThanItsFormatCanHoldInItsSize) {
  Importer f;
  struct Hostile {
    const char* name;
    uint64_t declared;
  };
  for (Hostile h : {Hostile{"declared.flac", 20 * 65535}, Hostile{"undeclared.flac", 0},
                    Hostile{"flac-inside.wav", 0}}) {
    SCOPED_TRACE(h.name);
    fs::path p = f.env.root() / h.name;
    testing::write_flac(
        p, FlacSpec{.channels = 2, .block = 65535, .frames = 20, .declared = h.declared});
    EXPECT_LT(fs::file_size(p), 400u);
    size_t before = f.messages();
    Outcome o = f.import(p);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, kErrImplausibleLength);
    EXPECT_TRUE(f.env.pcm_files().empty());
    if (h.declared) {
      EXPECT_EQ(f.messages(), before) << "refused before decoding started";
    }
  }
  // The same silence in blocks of 16384 fits.
  fs::path dense = f.env.root() / "dense.flac";
  testing::write_flac(dense, FlacSpec{.channels = 2, .block = 16384, .frames = 80});
  Outcome o = f.import(dense);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(json::Value::parse(o.text)["durationSec"], 80 * 16384 / 48000.0);

  // Thirty seconds of stereo digital silence from the encoders themselves.
  fs::path silence = f.env.root() / "silence.wav";
  ASSERT_TRUE(testing::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "anullsrc=r=48000:cl=stereo", "-t", "30", "-c:a", "pcm_s16le",
                                 silence.string()}));
  struct Encoded {
    const char* name;
    std::vector<std::string> tool;
  };
  for (const Encoded& e :
       {Encoded{"densest.flac", {"flac", "-s", "-f", "--lax", "-b", "16384", "--no-padding", "-o"}},
        Encoded{"default.flac", {"flac", "-s", "-f", "-8", "-o"}},
        Encoded{"silence.ogg",
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", silence.string(), "-c:a",
                 "libvorbis"}},
        Encoded{
            "opus.ogg",
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", silence.string(), "-c:a", "libopus"}},
        Encoded{
            "silence.m4a",
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", silence.string(), "-c:a", "aac"}}}) {
    SCOPED_TRACE(e.name);
    fs::path out = f.env.root() / e.name;
    std::vector<std::string> args = e.tool;
    args.push_back(out.string());
    if (args[0] == "flac") args.push_back(silence.string());
    ASSERT_TRUE(testing::run_tool(args));
    o = f.import(out);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_NEAR(json::Value::parse(o.text)["durationSec"].get<double>(), 30.0, 0.05);
  }
}

// The bound follows the stream's own largest block. Eight channels of 8-bit silence at 96 kHz
// in frames of 16384 (the subset's largest) under a STREAMINFO that promises no block over 4096
// pack four times what such a stream can: refused, while the same frames
// under an honest header, and eight channels of silence as libvorbis and flac pack them, import.
TEST(ImportLimits, AStreamDecodesToNoMoreThanItsOwnLargestBlockAllows) {
  Importer f;
  fs::path lying = f.env.root() / "short-blocks.flac";
  testing::write_flac(lying, FlacSpec{.rate = 96000, .channels = 8, .bits = 8, .block = 16384,
                                      .frames = 40, .max_block = 4096});
  Outcome o = f.import(lying);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, kErrImplausibleLength);
  EXPECT_TRUE(f.env.pcm_files().empty());
  fs::path honest = f.env.root() / "honest.flac";
  testing::write_flac(honest, FlacSpec{.rate = 96000, .channels = 8, .bits = 8, .block = 16384,
                                       .frames = 40});
  o = f.import(honest);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(json::Value::parse(o.text)["durationSec"], 40 * 16384 / 96000.0);

  fs::path silence = f.env.root() / "silence8.wav";
  ASSERT_TRUE(testing::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "anullsrc=r=48000:cl=7.1", "-t", "20", "-c:a", "pcm_s16le",
                                 silence.string()}));
  struct Encoded {
    const char* name;
    std::vector<std::string> tool;
  };
  for (const Encoded& e :
       {Encoded{"silence8.ogg",
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", silence.string(), "-c:a",
                 "libvorbis", "-q:a", "-1"}},
        Encoded{"matroska-inside.ogg",
                {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", silence.string(), "-c:a",
                 "libvorbis", "-q:a", "-1", "-f", "matroska"}},
        Encoded{"silence8.flac", {"flac", "-s", "-f", "-8", "-o"}}}) {
    SCOPED_TRACE(e.name);
    fs::path out = f.env.root() / e.name;
    std::vector<std::string> args = e.tool;
    args.push_back(out.string());
    if (args[0] == "flac") args.push_back(silence.string());
    ASSERT_TRUE(testing::run_tool(args));
    o = f.import(out);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_NEAR(json::Value::parse(o.text)["durationSec"].get<double>(), 20.0, 0.05);
  }
}

// Without a PCM folder the samples are held in memory, but never more than it can hold.
TEST(ImportLimits, TheInMemoryFallbackRefusesWhatItCannotHold) {
  Importer f;
  std::ofstream(f.env.root() / "plain") << "x";
  ::setenv("TMPDIR", (f.env.root() / "plain").c_str(), 1);
  set_decode_budgets_for_testing({.memory = 1u << 20});
  fs::path big = f.env.root() / "big.flac";  // 2 MB of samples
  testing::write_flac(big, FlacSpec{.channels = 2, .block = 16384, .frames = 16});
  Outcome o = f.import(big);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "not enough memory for the decoded audio");
  fs::path wav = f.env.root() / "big.wav";
  testing::write_wav16(wav, 48000, 2, 200000);
  o = f.import(wav);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "not enough memory for the decoded audio");
  fs::path small = f.env.root() / "small.wav";
  testing::write_wav16(small, 48000, 2, 48000);
  o = f.import(small);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_FALSE(f.reg->get_source(json::Value::parse(o.text)["id"])->is_mapped());
}

// A whole-range job's need: its floats times its factor, the kept copy only when no scratch
// file can take it, and the working room; absurd sizes saturate instead of wrapping to a figure
// that would let the job run. A need equal to the memory free is granted, one byte more is not.
TEST(JobMemory, NeedCountsTheKeptCopyOnlyWithoutScratchRoomAndNeverWraps) {
  struct Reset {
    ~Reset() {
      set_available_memory_for_testing(0);
      set_decode_budgets_for_testing({});
    }
  } reset;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t samples;
    double factor;
    uint64_t kept;
    uint64_t scratch;
    uint64_t want;
  };
  const Case cases[] = {
      {1000, 3.0, 1000, uint64_t{1} << 40, 12000 + kJobWorkingBytes},
      {1000, 3.0, 1000, 1, 12000 + 4000 + kJobWorkingBytes},
      {1000, 1.25, 0, 1, 5000 + kJobWorkingBytes},
      {0, 5.5, 0, 1, kJobWorkingBytes},
  };
  for (const Case& c : cases) {
    set_decode_budgets_for_testing({.scratch = c.scratch});
    EXPECT_EQ(job_memory_need(c.samples, c.factor, c.kept), c.want) << c.samples << " " << c.factor;
  }
  set_decode_budgets_for_testing({.scratch = 1});
  const uint64_t huge = job_memory_need(kMax, 8.0, kMax);
  EXPECT_GT(huge, kMax / 2);
  set_available_memory_for_testing(kMax / 4);
  EXPECT_FALSE(check_memory(huge).ok());

  const uint64_t need = job_memory_need(1000, 3.0, 0);
  set_available_memory_for_testing(need);
  EXPECT_TRUE(check_memory(need).ok());
  set_available_memory_for_testing(need - 1);
  EXPECT_FALSE(check_memory(need).ok());
}

}  // namespace
}  // namespace morvane::media
