// Sample conversions and the three file writers, read back by FFmpeg's and FLAC's own tools.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>

#include "export/writers.hpp"
#include "fixtures.hpp"
#include "support/file_size_limit.hpp"
#include "support/refused_fchmod.hpp"

using namespace morvane;
using namespace morvane::exporter;
using namespace morvane::exporter::test;

namespace {

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// The format tag of a WAV file's "fmt " chunk.
uint16_t format_tag(const std::string& bytes) {
  const size_t at = bytes.find("fmt ");
  return at == std::string::npos ? 0 : le16(bytes, at + 8);
}

Status write_whole(const std::string& path, const std::string& format, std::vector<float> s,
                   uint16_t bits = 24, uint32_t kbps = 192) {
  return write_audio_file(s, kRate, format, bits, kbps, path);
}

}  // namespace

TEST(Conversions, FollowTheScaleRoundingAndClamps) {
  struct Case {
    float in;
    int32_t out;
  };
  const float half_step = 1.0f / 16777216.0f;  // 2^-24
  for (Case c : {Case{1.0f, 8388607}, Case{-1.0f, -8388608}, Case{1.5f, 8388607},
                 Case{0.5f, 4194304}, Case{half_step, 1}, Case{-half_step, -1}, Case{0.0f, 0},
                 Case{std::numeric_limits<float>::quiet_NaN(), 0},
                 Case{std::numeric_limits<float>::infinity(), 0}})
    EXPECT_EQ(to_pcm24(c.in), c.out) << c.in;

  EXPECT_EQ(to_float_sample(1.5f), 1.5f);
  EXPECT_EQ(to_float_sample(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(to_float_sample(-std::numeric_limits<float>::infinity()), 0.0f);

  // 16-bit: full scale whatever the dither; silence is dither alone (-1, 0 or +1).
  Pcm16Dither d;
  bool saw_minus = false, saw_plus = false;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(to_pcm16(1.0f, d), 32767);
    const int16_t low = to_pcm16(-1.0f, d);
    ASSERT_TRUE(low == -32768 || low == -32767);
    const int16_t quiet = to_pcm16(0.0f, d);
    ASSERT_GE(quiet, -1);
    ASSERT_LE(quiet, 1);
    saw_minus |= quiet == -1;
    saw_plus |= quiet == 1;
  }
  EXPECT_TRUE(saw_minus && saw_plus);
  // The generator restarts at the same state for every file.
  Pcm16Dither a, b;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a.next(), b.next());
  Pcm16Dither first;
  EXPECT_EQ(first.next_uniform(), static_cast<float>([] {
                                    uint32_t s = 0x12345678u;
                                    s ^= s << 13;
                                    s ^= s >> 17;
                                    s ^= s << 5;
                                    return s;
                                  }()) /
                                      4294967296.0f);
}

TEST(WavWriter, ReadsBackAsPcmOrFloatWithTheRightFormatChunk) {
  TempDir dir;
  struct Case {
    uint16_t bits;
    const char* codec;
    uint16_t tag;
  };
  for (Case c :
       {Case{16, "pcm_s16le", 1}, Case{24, "pcm_s24le", 0xFFFE}, Case{32, "pcm_f32le", 0xFFFE}}) {
    const std::string path = dir / ("w" + std::to_string(c.bits) + ".wav");
    ASSERT_TRUE(write_whole(path, "wav", sine(440.0, -6.0, 0.5), c.bits).ok());
    EXPECT_EQ(probe(path, "stream=codec_name,channels,sample_rate,duration_ts"),
              std::string(c.codec) + "\n48000\n2\n24000\n");
    EXPECT_EQ(format_tag(read_bytes(path)), c.tag) << c.bits;
  }
  // 24-bit full scale: the samples as written.
  const std::string path = dir / "full.wav";
  ASSERT_TRUE(write_whole(path, "WAV", {1.0f, -1.0f, 0.5f, -0.25f}, 24).ok());
  const std::string b = read_bytes(path);
  const size_t data = b.find("data") + 8;
  auto s24 = [&](size_t k) {
    const uint32_t u = le16(b, data + 3 * k) |
                       static_cast<uint32_t>(static_cast<unsigned char>(b[data + 3 * k + 2])) << 16;
    return static_cast<int32_t>(u << 8) >> 8;
  };
  EXPECT_EQ(s24(0), 8388607);
  EXPECT_EQ(s24(1), -8388608);
  EXPECT_EQ(s24(2), 4194304);
  EXPECT_EQ(s24(3), -2097152);
  EXPECT_EQ(le32(b, data - 4), 12u);

  // Two 16-bit files of the same audio are the same bytes (the dither restarts per file).
  ASSERT_TRUE(write_whole(dir / "a.wav", "wav", pink_noise(0.3), 16).ok());
  ASSERT_TRUE(write_whole(dir / "b.wav", "wav", pink_noise(0.3), 16).ok());
  EXPECT_EQ(read_bytes(dir / "a.wav"), read_bytes(dir / "b.wav"));
  // Nothing but the finished files is left in the folder.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.wav", "b.wav", "full.wav", "w16.wav",
                                                   "w24.wav", "w32.wav"}));
}

TEST(WavWriter, PassesTheRiffLimitAsRf64) {
  TempDir dir;
  const std::string path = dir / "big.wav";
  auto sink = open_wav_sink(path, kRate, 32, /*riff_limit=*/1000);
  ASSERT_TRUE(sink.ok());
  std::vector<float> s = sine(1000.0, -3.0, 0.25);
  ASSERT_TRUE((*sink)->write(s.data(), s.size() / 2).ok());
  ASSERT_TRUE((*sink)->finish().ok());
  const std::string b = read_bytes(path);
  EXPECT_EQ(b.substr(0, 4), "RF64");
  EXPECT_EQ(b.substr(12, 4), "ds64");
  EXPECT_EQ(probe(path, "stream=codec_name,duration_ts"), "pcm_f32le\n12000\n");
}

TEST(WavWriter, ADroppedOrFailedFileLeavesTheEarlierOneAndNoPartialFile) {
  TempDir dir;
  const std::string path = dir / "keep.wav";
  ASSERT_TRUE(write_whole(path, "wav", sine(300.0, -6.0, 0.1), 24).ok());
  const std::string before = read_bytes(path);
  {
    auto sink = open_wav_sink(path, kRate, 16);
    ASSERT_TRUE(sink.ok());
    std::vector<float> s = sine(500.0, -1.0, 0.2);
    ASSERT_TRUE((*sink)->write(s.data(), s.size() / 2).ok());
  }  // dropped, as a cancelled export drops it
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"keep.wav"});

  auto missing = open_wav_sink(dir / "no/such/folder/x.wav", kRate, 24);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(open_wav_sink(dir / "x.wav", kRate, 8).error(), "bit depth not supported: 8");
}

TEST(FlacWriter, PassesTheFlacTestWithFixedBlocksAndExactLength) {
  TempDir dir;
  struct Case {
    uint16_t asked;
    int bits;
  };
  for (Case c : {Case{24, 24}, Case{16, 16}, Case{32, 16}, Case{8, 16}}) {
    const std::string path = dir / ("f" + std::to_string(c.asked) + ".flac");
    ASSERT_TRUE(write_whole(path, "flac", pink_noise(1.0001), c.asked).ok());
    EXPECT_NE(run("flac -t -s " + quoted(path) + " && echo passed").find("passed"),
              std::string::npos);
    const std::string info =
        run("metaflac --show-bps --show-min-blocksize --show-max-blocksize "
            "--show-total-samples --show-sample-rate --show-channels " +
            quoted(path));
    EXPECT_EQ(info, std::to_string(c.bits) + "\n4096\n4096\n48004\n48000\n2\n") << c.asked;
  }
}

TEST(AacWriter, WritesM4aOfTheRightLengthAndBitRate) {
  TempDir dir;
  for (const char* ext : {"m4a", "aac"}) {
    const std::string path = dir / (std::string("a.") + ext);
    ASSERT_TRUE(write_whole(path, "M4A", pink_noise(2.5), 24, 192).ok());
    EXPECT_EQ(probe(path, "stream=codec_name,channels,sample_rate"), "aac\n48000\n2\n");
    EXPECT_EQ(probe(path, "format_tags=major_brand"), "M4A \n");
    EXPECT_NEAR(std::stod(probe(path, "format=duration")), 2.5, 0.001) << ext;
  }
  // The bit rate is held to 64..320 kbit/s.
  struct Case {
    uint32_t asked;
    double kbps;
  };
  for (Case c : {Case{32, 64}, Case{500, 320}}) {
    const std::string path = dir / ("r" + std::to_string(c.asked) + ".m4a");
    ASSERT_TRUE(write_whole(path, "aac", pink_noise(4.0, 3), 24, c.asked).ok());
    const double kbps = std::stod(probe(path, "stream=bit_rate")) / 1000.0;
    EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.15) << c.asked;
  }
  auto missing = write_whole(dir / "no/such/x.m4a", "m4a", sine(440.0, -6.0, 0.1));
  EXPECT_EQ(missing.error(), "AAC: ExtAudioFileCreateWithURL (-2)");
  EXPECT_EQ(write_whole(dir / "x.m4a", "ogg", sine(440.0, -6.0, 0.1)).error(),
            "format not supported: OGG");
}

// Every file an export writes replaces an older one the same way: a link at the destination
// leads to the file that is replaced (the link stays and points at the new file), and the new
// file keeps the old one's permission bits.
TEST(ReplacingAFile, WritesThroughALinkAndKeepsThePermissionBits) {
  struct Writer {
    const char* label;
    std::string name;  // the file the writer puts in the folder it is given
    std::function<bool(const fs::path& folder)> write;
  };
  const std::vector<float> audio = sine(440.0, -6.0, 0.2);
  const std::vector<ChapterDef> chapters = {{0.1, "Intro"}};
  const std::vector<Writer> writers = {
      {"WAV", "mix.wav",
       [&](const fs::path& f) {
         return write_audio_file(audio, kRate, "wav", 24, 0, f / "mix.wav").ok();
       }},
      {"FLAC", "mix.flac",
       [&](const fs::path& f) {
         return write_audio_file(audio, kRate, "flac", 16, 0, f / "mix.flac").ok();
       }},
      {"M4A", "mix.m4a",
       [&](const fs::path& f) {
         return write_audio_file(audio, kRate, "m4a", 24, 128, f / "mix.m4a").ok();
       }},
      {"stems", "S_01_Voice.wav",
       [&](const fs::path& f) {
         StemsRequest req;
         req.dir = f.string();
         req.names = {"Voice"};
         req.base = "S";
         req.sample_rate = kRate;
         Recorder rec;
         return export_stems_job(req, graph_of(audio), rec.hooks()).ok();
       }},
      {"chapters", "mix.wav.chapters.txt",
       [&](const fs::path& f) {
         return write_chapters(chapters, 0.0, 1.0, (f / "mix.wav").string()).written;
       }},
      {"report", "mix.wav.report.txt",
       [&](const fs::path& f) {
         ExportResult r;
         r.path = (f / "mix.wav").string();
         r.format = "WAV";
         return write_report_text(r, false).has_value();
       }},
  };
  enum class Kind { Plain, Linked, Private };
  for (const Writer& w : writers) {
    for (Kind kind : {Kind::Plain, Kind::Linked, Kind::Private}) {
      SCOPED_TRACE(std::string(w.label) + (kind == Kind::Plain    ? " plain"
                                           : kind == Kind::Linked ? " linked"
                                                                  : " 0600"));
      TempDir dir;
      const fs::path out = dir.path / "out", nas = dir.path / "nas";
      fs::create_directories(out);
      fs::create_directories(nas);
      const fs::path dest = out / w.name;
      const fs::path real = kind == Kind::Linked ? nas / w.name : dest;
      std::ofstream(real) << "old";
      const mode_t mode = kind == Kind::Private ? 0600 : kind == Kind::Linked ? 0640 : 0644;
      ASSERT_EQ(::chmod(real.c_str(), mode), 0);
      if (kind == Kind::Linked) fs::create_symlink(real, dest);

      ASSERT_TRUE(w.write(out));

      const std::string now = read_bytes(real.string());
      EXPECT_NE(now, "old");
      EXPECT_GT(now.size(), 3u);
      struct stat st {};
      ASSERT_EQ(::stat(real.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      if (kind == Kind::Linked) {
        EXPECT_TRUE(fs::is_symlink(dest));
        EXPECT_EQ(fs::read_symlink(dest), real);
      } else {
        EXPECT_FALSE(fs::is_symlink(dest));
      }
      // No temporary file is left in either folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
      EXPECT_EQ(std::distance(fs::directory_iterator(nas), fs::directory_iterator()),
                kind == Kind::Linked ? 1 : 0);
    }
  }
}

// A file system without permission bits (a share or a phone mounted by the file manager)
// refuses the mode copy: the export still replaces the file, and the new file is never more open
// than the private mode it was created with. Any other failure of the copy fails the export and
// keeps the old file.
TEST(ReplacingAFile, AFileSystemThatRefusesModesStillTakesTheExport) {
  const std::vector<float> audio = sine(440.0, -6.0, 0.1);
  for (int refusal : {ENOTSUP, EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refusal));
    TempDir dir;
    const fs::path dest = dir.path / "mix.wav";
    std::ofstream(dest) << "old";
    ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
    {
      morvane::testing::ScopedRefusedFchmod refused(refusal);
      Status r = write_audio_file(audio, kRate, "wav", 16, 0, dest);
      ASSERT_TRUE(r.ok()) << r.error();
      const std::vector<ChapterDef> chapters = {{0.05, "Intro"}};
      EXPECT_TRUE(write_chapters(chapters, 0.0, 0.1, dest.string()).written);
    }
    EXPECT_GT(read_bytes(dest.string()).size(), 3u);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "a refused mode copy leaves the private bits";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
  }
  TempDir dir;
  const fs::path dest = dir.path / "mix.wav";
  std::ofstream(dest) << "old";
  {
    morvane::testing::ScopedRefusedFchmod failing(EIO);
    EXPECT_FALSE(write_audio_file(audio, kRate, "wav", 16, 0, dest).ok());
  }
  EXPECT_EQ(read_bytes(dest.string()), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A file-size limit reached half-way through an export onto a link leaves the real file whole
// and the link in place; a link that leads nowhere is refused before anything is written.
TEST(ReplacingAFile, AFailedWriteThroughALinkKeepsTheOldFile) {
  TempDir dir;
  fs::create_directories(dir.path / "nas");
  const fs::path real = dir.path / "nas" / "mix.wav", link = dir.path / "mix.wav";
  ASSERT_TRUE(write_whole(real.string(), "wav", sine(300.0, -6.0, 0.05), 16).ok());
  const std::string before = read_bytes(real.string());
  fs::create_symlink(real, link);

  Status r;
  {
    morvane::testing::ScopedFileSizeLimit limit(20000);
    ASSERT_TRUE(limit.ok());
    r = write_whole(link.string(), "wav", pink_noise(1.0), 24);
  }
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_bytes(real.string()), before);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "nas"), fs::directory_iterator()), 1);

  fs::create_symlink(dir.path / "gone" / "x.wav", dir.path / "dangling.wav");
  EXPECT_EQ(write_whole(dir / "dangling.wav", "wav", sine(300.0, -6.0, 0.05)).error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
}
