// Two generated songs lined up on their beats the way the transition lens does it (the nearest
// beat or downbeat of each to the middle of their overlap, from the core's beat analysis), with
// and without the later one first stretched to the project tempo, then rendered through the stem
// export and measured on the files: the kicks of the two songs in the overlap start together.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis/tempo.hpp"
#include "fixtures.hpp"
#include "stretch/stretch.hpp"
#include "support/song_stems.hpp"

namespace morvane::exporter::test {
namespace {

constexpr double kSongSec = 24.0;
constexpr int kNumerator = 4;

std::vector<float> stereo_song(double bpm, unsigned seed) {
  std::vector<float> mono =
      morvane::testing::song_stems(bpm, kRate, kSongSec, morvane::testing::Kick::EveryBeat, seed)
          .mix();
  std::vector<float> s(2 * mono.size());
  for (size_t i = 0; i < mono.size(); ++i) s[2 * i] = s[2 * i + 1] = mono[i];
  return s;
}

// The songs' kick as it sounds in their mix, its first 40 ms.
std::vector<float> kick_shape() {
  std::vector<float> k(static_cast<size_t>(0.04 * kRate));
  for (size_t i = 0; i < k.size(); ++i) {
    const double x = double(i) / kRate;
    k[i] = float(0.7 * 0.8 * std::min(1.0, x / 0.001) * std::exp(-x / 0.08) *
                 std::sin(2 * std::numbers::pi * (50 * x + 1.6 * (1 - std::exp(-x / 0.02)))));
  }
  return k;
}

// Where the kick nearest `t` starts in a rendered stereo stem: the best match of the kick's shape
// (normalized cross-correlation with the channel mean) within `reach` seconds.
double kick_near(const std::vector<float>& stem, double t, double reach) {
  static const std::vector<float> kick = kick_shape();
  const size_t frames = stem.size() / 2;
  const auto lo = static_cast<size_t>(std::max(0.0, (t - reach) * kRate));
  const auto hi = std::min(frames - kick.size(), static_cast<size_t>((t + reach) * kRate));
  double best = -1.0;
  size_t at = lo;
  for (size_t j = lo; j < hi; ++j) {
    double dot = 0.0, energy = 1e-12;
    for (size_t i = 0; i < kick.size(); ++i) {
      const double v = 0.5 * (double(stem[2 * (j + i)]) + stem[2 * (j + i) + 1]);
      dot += v * kick[i];
      energy += v * v;
    }
    const double score = dot / std::sqrt(energy);
    if (score > best) {
      best = score;
      at = j;
    }
  }
  return static_cast<double>(at) / kRate;
}

std::vector<float> read_float_wav(const std::string& path) {
  const std::string b = read_bytes(path);
  const size_t at = b.find("data") + 8;
  std::vector<float> s((b.size() - at) / 4);
  std::memcpy(s.data(), b.data() + at, s.size() * 4);
  return s;
}

// The lens's rule: the timeline time of the clip's (down)beat nearest to timeline time t.
double nearest_beat(const analysis::BeatAnalysis& a, double start, bool downbeat, double t) {
  const double step = 60.0 / std::max(1.0f, a.bpm) * (downbeat ? kNumerator : 1);
  const double phase = downbeat ? a.downbeat_offset_sec : a.beat_offset_sec;
  return start + phase + std::round((t - start - phase) / step) * step;
}

// The tempo a clip matched to the project's takes: its own, halved or doubled, nearest the
// project's; the ratio of the stretch that gets it there.
double match_ratio(double clip_bpm, double project_bpm) {
  double best = clip_bpm;
  for (double c : {clip_bpm / 2, clip_bpm * 2})
    if (c >= 40 && c <= 240 && std::fabs(c - project_bpm) < std::fabs(best - project_bpm)) best = c;
  return std::clamp(best / project_bpm, 0.5, 2.0);
}

std::string analysis_json(const analysis::BeatAnalysis& a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, R"({"bpm":%.4f,"beatOffsetSec":%.5f,"downbeatOffsetSec":%.5f})",
                a.bpm, a.beat_offset_sec, a.downbeat_offset_sec);
  return buf;
}

TEST(BeatAlignment, KicksOfTwoSongsMeetInTheRenderedOverlap) {
  struct Pair {
    double a_bpm, b_bpm;
  };
  for (Pair p : {Pair{120, 100}, Pair{128, 124}, Pair{90, 90}}) {
    const std::vector<float> a_song = stereo_song(p.a_bpm, 9), b_song = stereo_song(p.b_bpm, 21);
    auto a = analysis::analyze_tempo(a_song, 2, kRate, kNumerator);
    auto b = analysis::analyze_tempo(b_song, 2, kRate, kNumerator);
    ASSERT_TRUE(a && b) << p.a_bpm << "/" << p.b_bpm;
    ASSERT_FALSE(a->alternate_bpm || b->alternate_bpm);
    std::printf("[ lens data ] %g/%g A %s B %s\n", p.a_bpm, p.b_bpm, analysis_json(*a).c_str(),
                analysis_json(*b).c_str());
    for (bool match : {false, true}) {
      // The project took A's tempo; B is matched to it the way the music bar does.
      std::vector<float> b_clip = b_song;
      analysis::BeatAnalysis b_beats = *b;
      const double ratio = match_ratio(b->bpm, a->bpm);
      if (match && std::fabs(ratio - 1) >= 0.001) {
        auto stretched = stretch::stretch_region(b_song, 2, kRate, 0.0, kSongSec, ratio);
        ASSERT_TRUE(stretched.ok()) << stretched.error();
        b_clip = std::move(*stretched);
        auto again = analysis::analyze_tempo(b_clip, 2, kRate, kNumerator);
        ASSERT_TRUE(again && !again->alternate_bpm);
        b_beats = *again;
        std::printf("[ lens data ] %g/%g B matched by %.6f %s\n", p.a_bpm, p.b_bpm, ratio,
                    analysis_json(b_beats).c_str());
      }
      const double b_len = double(b_clip.size() / 2) / kRate;
      for (bool downbeat : {false, true}) {
        // B overlaps the last 7.8 s of A, off A's beats.
        const double placed = kSongSec - 7.8;
        const double overlap_end = std::min(kSongSec, placed + b_len);
        const double meeting = (placed + overlap_end) / 2;
        const double start = std::max(0.0, placed + nearest_beat(*a, 0.0, downbeat, meeting) -
                                               nearest_beat(b_beats, placed, downbeat, meeting));

        engine::EngineGraph g = graph_of(a_song);
        engine::EngineGraph gb = graph_of(b_clip);
        gb.tracks[0].clips[0].start = start;
        gb.tracks[0].clips[0].key = 12;
        g.tracks.push_back(gb.tracks[0]);
        g.end_sec = std::max(kSongSec, start + b_len);
        TempDir dir;
        StemsRequest req;
        req.dir = dir.path.string();
        req.names = {"a", "b"};
        req.base = "T";
        req.bit_depth = 32;
        req.sample_rate = kRate;
        Recorder rec;
        auto stems = export_stems_job(req, g, rec.hooks());
        ASSERT_TRUE(stems.ok()) << stems.error();
        const std::vector<float> a_out = read_float_wav((*stems)[0]),
                                 b_out = read_float_wav((*stems)[1]);

        // Matched, every kick of the overlap meets one of B; else the pair the lens lined up.
        const double beat = 60.0 / p.a_bpm, end = std::min(kSongSec, start + b_len);
        std::vector<double> kicks;
        if (match || p.a_bpm == p.b_bpm) {
          for (double t = std::ceil((start + 0.3) / beat) * beat; t < end - 0.3; t += beat)
            kicks.push_back(t);
        } else {
          kicks.push_back(std::round(nearest_beat(*a, 0.0, downbeat, meeting) / beat) * beat);
        }
        double worst = 0.0, sum = 0.0;
        for (double t : kicks) {
          const double ta = kick_near(a_out, t, 0.02);
          const double tb = kick_near(b_out, ta, 0.4 * 60.0 / p.b_bpm);
          worst = std::max(worst, std::fabs(tb - ta));
          sum += tb - ta;
        }
        const double mean = sum / double(kicks.size());
        std::printf(
            "[ lens ] %g/%g %-9s %-8s B at %.4f s: %zu kicks, %+.2f ms apart on average, %.2f at "
            "most\n",
            p.a_bpm, p.b_bpm,
            !match                           ? "unmatched"
            : b_clip.size() != b_song.size() ? "matched"
                                             : "in tempo",
            downbeat ? "downbeat" : "beat", start, kicks.size(), mean * 1000, worst * 1000);
        const std::string what = std::to_string(int(p.a_bpm)) + "/" + std::to_string(int(p.b_bpm)) +
                                 (match ? " matched " : " ") + (downbeat ? "downbeat" : "beat");
        EXPECT_LE(worst, 0.005) << what;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::exporter::test
