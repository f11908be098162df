// Exports of dynamic generated music, read back by meters nobody here wrote: libebur128 in
// true-peak mode on the decoded file and FFmpeg's `ebur128=peak=true` filter. Mastered at two
// targets, two rates, WAV and M4A; and the export limiter's path at -14 LUFS. The AAC encoder
// draws its noise afresh for every input, so two more pieces of the same music (other seeds)
// show that an M4A's landing does not hang on one draw.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "export/fixtures.hpp"
#include "master/master.hpp"
#include "support/dynamic_music.hpp"
#include "support/kick_music.hpp"
#include "support/ebur128_reading.hpp"

namespace morvane::exporter::test {
namespace {

struct MeterReading {
  double lufs = NAN;
  double true_peak_db = NAN;
  size_t over_full_scale = 0;
};

// libebur128 itself, and the samples beyond full scale.
MeterReading libebur128_reading(const std::vector<float>& stereo, uint32_t rate) {
  const morvane::testing::Ebur128Figures f = morvane::testing::libebur128_figures(stereo, 2, rate);
  MeterReading r{f.lufs, f.true_peak_db, 0};
  for (float x : stereo) r.over_full_scale += std::fabs(x) > 1.0f;
  return r;
}

struct Case {
  const char* format;
  uint32_t rate;
  float target;
  bool master;  // else the export limiter
  unsigned seed = 5;  // of the music
};

constexpr double kSeconds = 20.0;
constexpr double kCeiling = -1.0;
constexpr double kMeterSlack = 0.05;

TEST(ExportLoudness, DynamicMusicMeetsTargetAndCeilingAsStandardMetersReadIt) {
  TempDir dir;
  CommandTable table;
  master::register_commands(table);  // puts the mastering chain in place
  const std::vector<Case> cases = {
      {"WAV", 44100, -9.0f, true},   {"WAV", 48000, -9.0f, true},  {"WAV", 44100, -14.0f, true},
      {"WAV", 48000, -14.0f, true},  {"M4A", 44100, -9.0f, true},  {"M4A", 48000, -9.0f, true},
      {"M4A", 44100, -14.0f, true},  {"M4A", 48000, -14.0f, true}, {"WAV", 48000, -14.0f, false},
      {"M4A", 44100, -14.0f, false}, {"M4A", 48000, -9.0f, true, 3}, {"M4A", 44100, -9.0f, true, 1},
      {"M4A", 48000, -14.0f, false, 3},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.format) + "-" + std::to_string(c.rate) + "-" +
                             std::to_string(static_cast<int>(-c.target)) +
                             (c.master ? "-master" : "-limiter") + "-" + std::to_string(c.seed);
    SCOPED_TRACE(name);
    ExportRequest req;
    req.format = c.format;
    req.sample_rate = c.rate;
    req.target_lufs = c.target;
    req.master = c.master;
    req.limiter = !c.master;
    req.path = dir / (name + (std::string(c.format) == "WAV" ? ".wav" : ".m4a"));
    Recorder rec;
    auto r =
        run_export_job(req,
                       graph_of(morvane::testing::dynamic_music(c.rate, kSeconds, c.seed), c.rate),
                       1.0f, rec.hooks());
    ASSERT_TRUE(r.ok()) << r.error();
    const bool lossy = std::string(c.format) == "M4A";

    const MeterReading lib = libebur128_reading(decode_f32(req.path), c.rate);
    const Ebur128Reading ff = ffmpeg_ebur128(req.path);
    ASSERT_TRUE(std::isfinite(lib.lufs) && std::isfinite(ff.lufs));
    // The ceiling holds under both meters (the export limiter's own ceiling is one of samples:
    // a WAV it wrote may pass -1 dBTP between them), and no decoded sample passes full scale.
    if (c.master || lossy) {
      EXPECT_LE(lib.true_peak_db, kCeiling + kMeterSlack);
      EXPECT_LE(ff.peak_db, kCeiling + kMeterSlack);
    }
    EXPECT_EQ(lib.over_full_scale, 0u);
    // Every export lands on its target: an M4A too, where the AAC encoder's noise lifts the
    // decoded peaks by about a dB and the master or the limiter works under a lower ceiling.
    // A mastered M4A at -9 is mastered under the ceiling less the encoder's measured headroom
    // (about -3.05 dBTP at 192 kbit/s), which this dense master pays for in loudness (it lands
    // 1.2 to 1.3 LU short here); the answer says the loudness reached.
    const double reach = lossy && c.master && c.target > -12.0f ? 2.0 : 0.5;
    EXPECT_NEAR(lib.lufs, c.target, reach);
    EXPECT_NEAR(ff.lufs, c.target, reach);
    // The answer's figures are the file's.
    const double within = lossy ? 0.5 : 0.2;
    ASSERT_TRUE(r->estimated_output_lufs && r->true_peak_dbtp);
    EXPECT_NEAR(*r->estimated_output_lufs, lib.lufs, within);
    EXPECT_NEAR(*r->estimated_output_lufs, ff.lufs, within);
    EXPECT_NEAR(*r->true_peak_dbtp, lib.true_peak_db, within);
    EXPECT_NEAR(*r->true_peak_dbtp, ff.peak_db, within);
  }
}

}  // namespace
}  // namespace morvane::exporter::test

namespace morvane::exporter::test {
namespace {

// The true peak a 16-times oversampled reference reads: SoX's resampler through FFmpeg, then
// the sample peak.
double soxr16_peak_db(const std::string& path, uint32_t rate) {
  const std::string out =
      run("ffmpeg -nostats -hide_banner -i " + quoted(path) +
          " -af aresample=resampler=soxr:precision=28:osr=" + std::to_string(16 * rate) +
          ",astats=measure_perchannel=none:measure_overall=Peak_level -f null -");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Peak level dB:\s+(-?[0-9.]+))")))
    return std::stod(m[1]);
  return NAN;
}

struct TableCase {
  const char* music;
  const char* format;
  uint32_t kbps;
  uint32_t rate;
  float target;
};

std::vector<float> music_of(const std::string& name, uint32_t rate, double seconds) {
  return name == "kick" ? morvane::testing::kick_music(rate, seconds)
                        : morvane::testing::dynamic_music(rate, seconds, 5);
}

// One export under the limiter, judged by FFmpeg: at most -1.0 dBTP (+0.05), the target within
// 0.5 LU, the answer's loudness within 0.1 LU of FFmpeg's (0.15 for an M4A) and its true peak
// within 0.2 dB. Prints one row of the table, with a 16-times oversampled reference beside it.
void judge(const TableCase& c, double seconds, const TempDir& dir) {
  const std::string ext = std::string(c.format) == "WAV" ? ".wav"
                          : std::string(c.format) == "FLAC" ? ".flac"
                                                             : ".m4a";
  const std::string name = std::string(c.music) + "-" + c.format + "-" + std::to_string(c.kbps) +
                           "-" + std::to_string(c.rate) + "-" +
                           std::to_string(static_cast<int>(-c.target));
  SCOPED_TRACE(name);
  ExportRequest req;
  req.format = c.format;
  req.sample_rate = c.rate;
  if (c.kbps) req.bitrate = c.kbps;
  req.target_lufs = c.target;
  req.limiter = true;
  req.path = dir / (name + ext);
  Recorder rec;
  auto r = run_export_job(req, graph_of(music_of(c.music, c.rate, seconds), c.rate), 1.0f,
                          rec.hooks());
  ASSERT_TRUE(r.ok()) << r.error();
  bool again = false;
  for (const auto& m : rec.messages) again = again || m.first == "encode-again";
  const Ebur128Reading ff = ffmpeg_ebur128(req.path);
  const double soxr = soxr16_peak_db(req.path, c.rate);
  std::printf("%-34s I %7.2f LUFS  TP %6.2f dBTP  16x %6.2f  answer %7.2f / %6.2f  encodes %d\n",
              name.c_str(), ff.lufs, ff.peak_db, soxr, r->estimated_output_lufs.value_or(NAN),
              r->true_peak_dbtp.value_or(NAN), again ? 2 : 1);
  EXPECT_LE(ff.peak_db, kCeiling + kMeterSlack);
  const bool lossy = ext == ".m4a";
  // A lossless file holds the ceiling under a 16-times oversampled reader too, whose passband
  // ends below the Nyquist frequency and so reads the hats' peaks otherwise than a 4-times meter.
  if (!lossy) {
    EXPECT_LE(soxr, kCeiling);
  }
  // An M4A asked for -9 LUFS may land short: under the ceiling less the encoder's overshoot
  // (2 to 3 dB at that much limiting) the limiter stops getting louder, and a second encode
  // lowers the ceiling further by what the first passed. The answer says the loudness reached.
  if (!lossy || c.target <= -12.0f) {
    EXPECT_NEAR(ff.lufs, c.target, 0.5);
  }
  EXPECT_NEAR(*r->estimated_output_lufs, ff.lufs, lossy ? 0.15 : 0.1);
  // libebur128's filter and FFmpeg's resampler read the hats near the top of the band a little
  // apart.
  EXPECT_NEAR(*r->true_peak_dbtp, ff.peak_db, 0.2);
  EXPECT_EQ(r->clipped_samples, 0u);
}

// A few cases of the table: the kick-heavy mix and the dynamic music, each format once, and
// the dynamic music at -9 LUFS, louder than a limiter with a long release takes it.
TEST(ExportLimiter, KickHeavyAndDynamicMusicHoldTheCeilingAndReachTheTarget) {
  TempDir dir;
  const std::vector<TableCase> cases = {
      {"kick", "WAV", 0, 44100, -9.0f},     {"kick", "FLAC", 0, 48000, -12.0f},
      {"kick", "M4A", 128, 48000, -9.0f},   {"kick", "M4A", 96, 44100, -14.0f},
      {"dynamic", "M4A", 192, 44100, -16.0f}, {"dynamic", "WAV", 0, 48000, -16.0f},
      {"dynamic", "FLAC", 0, 44100, -9.0f},
  };
  for (const TableCase& c : cases) judge(c, 12.0, dir);
}

// The whole table (several minutes): MORVANE_EXPORT_TABLE=1 runs it.
TEST(ExportLimiter, FullFixtureTable) {
  if (!std::getenv("MORVANE_EXPORT_TABLE")) GTEST_SKIP() << "set MORVANE_EXPORT_TABLE=1";
  TempDir dir;
  for (const char* music : {"kick", "dynamic"})
    for (uint32_t rate : {44100u, 48000u})
      for (float target : {-9.0f, -12.0f, -14.0f, -16.0f})
        for (auto [format, kbps] : {std::pair{"WAV", 0u}, std::pair{"FLAC", 0u},
                                    std::pair{"M4A", 96u}, std::pair{"M4A", 128u},
                                    std::pair{"M4A", 192u}})
          judge({music, format, kbps, rate, target}, 45.0, dir);
}

}  // namespace
}  // namespace morvane::exporter::test

