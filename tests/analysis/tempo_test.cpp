// Tempo and beats on click tracks and drum loops made here, how confident the analysis is on
// music against speech and noise, and the two commands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "analysis/tempo.hpp"
#include "media/source.hpp"
#include "support/fake_shell.hpp"
#include "support/song_stems.hpp"
#include "support/speech.hpp"

namespace morvane::analysis {
namespace {

// A click (a 5 ms decaying 2 kHz burst) at every beat from `offset` seconds, `accent` times
// louder on every `bar`-th beat.
std::vector<float> click_track(double bpm, uint32_t rate, double seconds, uint64_t channels = 1,
                               double offset = 0.1, int bar = 0, float accent = 1.0f) {
  std::vector<float> x(static_cast<size_t>(seconds * rate) * channels, 0.0f);
  const size_t len = rate / 200;
  for (int k = 0;; ++k) {
    const size_t at = static_cast<size_t>(std::llround((offset + k * 60.0 / bpm) * rate));
    if ((at + len) * channels > x.size()) break;
    const float amp = 0.5f * ((bar > 0 && k % bar == 0) ? accent : 1.0f);
    for (size_t i = 0; i < len; ++i) {
      const float v = amp * std::exp(-float(i) / (len / 4.0f)) *
                      static_cast<float>(std::sin(2 * std::numbers::pi * 2000.0 * i / rate));
      for (uint64_t c = 0; c < channels; ++c) x[(at + i) * channels + c] += v;
    }
  }
  return x;
}

// Kick on beats 1 and 3, snare on 2 and 4, closed hats on every eighth note.
std::vector<float> drum_loop(double bpm, uint32_t rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double beat = 60.0 / bpm;
  auto add = [&](double t, auto voice, double dur) {
    const size_t at = static_cast<size_t>(t * rate), len = static_cast<size_t>(dur * rate);
    for (size_t i = 0; i < len && at + i < x.size(); ++i) x[at + i] += voice(double(i) / rate);
  };
  for (int e = 0; e * beat / 2 < seconds; ++e) {
    const double t = e * beat / 2;
    add(
        t, [&](double s) { return float(0.12 * std::exp(-s / 0.01) * u(rng)); }, 0.03);
    if (e % 2) continue;
    const int b = (e / 2) % 4;
    if (b == 0 || b == 2)
      add(
          t,
          [](double s) {
            return float(0.8 * std::exp(-s / 0.06) * std::sin(2 * std::numbers::pi * 55 * s));
          },
          0.25);
    else
      add(
          t, [&](double s) { return float(0.45 * std::exp(-s / 0.04) * u(rng)); }, 0.15);
  }
  return x;
}

// The issue's dynamic music: pink noise with a tremolo on the beat, a high-passed noise hat on
// every eighth note and a square-wave kick on every beat, normalized to -0.1 dBFS.
std::vector<float> dynamic_music(double bpm, uint32_t rate, double seconds) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  double b[7] = {}, hp = 0, last = 0;
  const double beat = 60.0 / bpm;
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) / rate, w = g(rng);
    // Paul Kellet's pink-noise filter.
    b[0] = 0.99886 * b[0] + w * 0.0555179, b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520, b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522, b[5] = -0.7616 * b[5] - w * 0.0168980;
    const double pink = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362) * 0.11;
    b[6] = w * 0.115926;
    const double in_beat = std::fmod(t, beat);
    double v = 0.25 * pink * (0.6 + 0.4 * std::cos(2 * std::numbers::pi * in_beat / beat));
    const double h = g(rng);
    hp = 0.9 * (hp + h - last), last = h;
    v += 0.2 * hp * std::exp(-std::fmod(t, beat / 2) / 0.015);
    if (in_beat < 0.15)
      v += 0.6 * std::exp(-in_beat / 0.05) *
           (std::sin(2 * std::numbers::pi * 50 * in_beat) >= 0 ? 1 : -1);
    x[i] = float(v);
  }
  float peak = 0;
  for (float v : x) peak = std::max(peak, std::fabs(v));
  for (float& v : x) v *= 0.989f / peak;
  return x;
}

// A song: a chord a bar (A, F, C, G) held on beats 1 and 3, its arpeggio on eighth notes, the
// root in the bass on every beat, with or without kick, snare and hats, and a 90 ms echo.
std::vector<float> song(double bpm, uint32_t rate, double seconds, bool drums) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> x(n, 0.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const double beat = 60.0 / bpm, roots[4] = {110.0, 87.31, 130.81, 98.0};
  auto add = [&](double t0, double dur, auto voice) {
    const size_t at = size_t(t0 * rate);
    for (size_t i = 0; i < size_t(dur * rate) && at + i < n; ++i)
      x[at + i] += float(voice(double(i) / rate));
  };
  auto note = [&](double t0, double hz, double amp, double decay, double dur, int partials) {
    add(t0, dur, [=](double s) {
      double v = 0;
      for (int h = 1; h <= partials; ++h)
        v += std::sin(2 * std::numbers::pi * hz * h * s) / (h * h);
      return amp * std::min(1.0, s / 0.005) * std::exp(-s / decay) * v;
    });
  };
  for (int e = 0; e * beat / 2 < seconds; ++e) {
    const double t = e * beat / 2, r = roots[(e / 8) % 4];
    const double chord[3] = {2 * r, 2 * r * 1.2599, 2 * r * 1.4983};
    const int b = (e / 2) % 4;
    note(t, 2 * chord[e % 3], 0.08, 0.2, beat / 2 + 0.2, 3);
    if (e % 2 == 0) {
      note(t, r, 0.25, 0.3, beat, 4);
      if (b % 2 == 0)
        for (double c : chord) note(t, c, 0.07, 0.6, 2 * beat, 5);
    }
    if (!drums) continue;
    add(t, 0.03, [&](double s) { return 0.06 * std::exp(-s / 0.008) * u(rng); });
    if (e % 2) continue;
    if (b % 2 == 0)
      add(t, 0.25, [](double s) {
        return 0.5 * std::exp(-s / 0.07) *
               std::sin(2 * std::numbers::pi * (50 + 80 * std::exp(-s / 0.02)) * s);
      });
    else
      add(t, 0.15, [&](double s) { return 0.25 * std::exp(-s / 0.05) * u(rng); });
  }
  const size_t d = size_t(0.09 * rate);
  for (size_t i = n; i-- > d;) x[i] += 0.3f * x[i - d];
  return x;
}

std::vector<float> noise(uint32_t rate, double seconds, bool pink, bool swelling) {
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 0.1f);
  double lp = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double v = g(rng);
    if (pink) lp = 0.98 * lp + 0.2 * v, v = lp;  // reddened
    if (swelling) v *= 0.5 + 0.5 * std::sin(0.7 * double(i) / rate);
    x[i] = float(v);
  }
  return x;
}

TEST(Tempo, ClickTracksFrom70To180Bpm) {
  double worst = 0;
  for (uint32_t rate : {44100u, 48000u}) {
    for (double bpm = 70; bpm <= 180; bpm += 2.5) {
      std::vector<float> x = click_track(bpm, rate, 30);
      auto a = analyze_tempo(x, 1, rate, 4);
      ASSERT_TRUE(a) << bpm;
      EXPECT_NEAR(a->bpm, bpm, 0.5) << rate << " Hz";
      worst = std::max(worst, std::fabs(a->bpm - bpm));
    }
  }
  RecordProperty("worst_bpm_error", std::to_string(worst));
}

TEST(Tempo, DrumLoops) {
  struct Case {
    double bpm;
    bool half_allowed;
  };
  for (Case c : {Case{96, false}, Case{124, false}, Case{174, true}}) {
    auto a = analyze_tempo(drum_loop(c.bpm, 48000, 30), 1, 48000, 4);
    ASSERT_TRUE(a) << c.bpm;
    if (c.half_allowed && std::fabs(a->bpm - c.bpm / 2) < 0.5) continue;
    EXPECT_NEAR(a->bpm, c.bpm, 0.5);
  }
}

// The stems of generated songs read their tempo, or say they are unsure between it and a related
// one; never a 2:3, 3:2, 1:2 or 2:1 relative alone. Where the beat is struck (drums, bass, the
// mix) the grid lies on the beats: every beat starts on an exact sample here. The pad swells in
// over a beat and has no tempo; the chords strike every other beat. A syncopated kick (1, 2& and
// 3&) puts two of its three strongest attacks between the beats, yet the grid stays with the
// snare and the first kick, as a listener taps.
TEST(Tempo, SongStemsReadTheirTempoOrSayUnsure) {
  using morvane::testing::Kick;
  for (double bpm : {90.0, 120.0, 128.0}) {
    const auto song = morvane::testing::song_stems(bpm, 48000, 30);
    const auto syncopated = morvane::testing::song_stems(bpm, 48000, 30, Kick::Syncopated);
    struct Row {
      const char* name;
      std::vector<float> x;
      bool struck;    // sure
      bool on_beats;  // the grid on the beats, not between them
    };
    const Row rows[] = {
        {"drums", song.drums, true, true},
        {"drums, kick on 1, 2& and 3&", syncopated.drums, false, true},
        {"bass", song.bass, true, true},
        {"chords", song.chords, false, false},
        {"pad", song.pad, false, false},
        {"mix", song.mix(), true, true},
        {"mix, kick on 1, 2& and 3&", syncopated.mix(), false, true},
    };
    for (const Row& r : rows) {
      auto a = analyze_tempo(r.x, 1, 48000, 4);
      std::printf("[ tempo ] %5.1f BPM %-28s %s", bpm, r.name, a ? "" : "no tempo\n");
      if (a)
        std::printf("%7.2f BPM%s%s, confidence %.2f, first beat %.4f s\n", a->bpm,
                    a->alternate_bpm ? " or " : "",
                    a->alternate_bpm ? std::to_string(*a->alternate_bpm).c_str() : "",
                    a->confidence, a->beat_offset_sec);
      const auto near = [&](float v) { return std::fabs(v / bpm - 1.0) <= 0.02; };
      if (a) {
        if (a->alternate_bpm)
          EXPECT_TRUE(near(a->bpm) || near(*a->alternate_bpm)) << bpm << " " << r.name;
        else
          EXPECT_TRUE(near(a->bpm)) << bpm << " " << r.name << ": " << a->bpm;
      }
      if (r.struck) {
        ASSERT_TRUE(a) << bpm << " " << r.name;
        EXPECT_FALSE(a->alternate_bpm) << bpm << " " << r.name;
      }
      if (!r.on_beats || !a || !near(a->bpm)) continue;
      // Within 5 ms of a beat, and still after the 30 s.
      const double beat = 60.0 / bpm, step = 60.0 / a->bpm;
      EXPECT_NEAR(std::remainder(a->beat_offset_sec, beat), 0.0, 0.005) << bpm << " " << r.name;
      EXPECT_NEAR(std::remainder(a->beat_offset_sec + std::floor(29 / step) * step, beat), 0.0,
                  0.005)
          << bpm << " " << r.name;
    }
  }
}

// The page's import takes a file's tempo for the automatic beat grid only from this confidence
// up. Speech (espeak-ng in several voices, long and short) and noise stay well under it; click
// tracks, drum loops and generated music well over; sound that never attacks (a held sine, a saw
// chord whose partials beat, a drone, a pad that cross-fades) has no tempo at all. Each case's
// figure goes to the test log.
TEST(Tempo, ConfidenceSetsMusicApartFromSpeechAndNoise) {
  constexpr float kImportThreshold = 0.25f;
  const std::string en =
      "Welcome back to the show. Today we talk about how small studios record interviews at home, "
      "what microphones they choose, and why the room matters more than the gear. My guest has "
      "recorded more than two hundred episodes in a kitchen, a car and a wardrobe full of coats.";
  const std::string en2 =
      "Thank you for having me. It started as a hobby, really. I had a cheap microphone and a "
      "laptop, and I kept asking friends to come over and talk about the books they were reading.";
  const std::string sv =
      "Hej och välkommen till veckans avsnitt. Vi pratar om hur man spelar in ljud hemma, vilka "
      "mikrofoner som fungerar bäst och varför rummet betyder mer än utrustningen.";
  auto say = [](const std::string& text, const std::string& voice, int wpm, uint32_t rate) {
    return morvane::testing::espeak_speech(MORVANE_ESPEAK, text, wpm, rate, voice);
  };
  auto two_voices = [&](uint32_t rate) {
    std::vector<float> a = say(en, "en", 160, rate), b = say(en2, "en-us+m3", 150, rate);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto first = [](std::vector<float> x, double seconds, uint32_t rate) {
    x.resize(std::min(x.size(), size_t(seconds * rate)));
    return x;
  };
  enum Kind { Music, NotMusic, NoTempo };
  struct Case {
    std::string name;
    std::vector<float> x;
    uint32_t rate;
    Kind kind;
    uint64_t channels = 1;
  };
  using morvane::testing::attackless_pad, morvane::testing::drone, morvane::testing::saw_chord,
      morvane::testing::steady_sine;
  const std::vector<Case> cases = {
      {"click track 120 BPM", click_track(120, 48000, 20), 48000, Music},
      {"click track 96 BPM", click_track(96, 44100, 20), 44100, Music},
      {"drum loop 80 BPM", drum_loop(80, 48000, 20), 48000, Music},
      {"drum loop 128 BPM, 6 s", drum_loop(128, 48000, 6), 48000, Music},
      {"pink noise, tremolo, hat and kick, 90 BPM", dynamic_music(90, 48000, 20), 48000, Music},
      {"pink noise, tremolo, hat and kick, 120 BPM", dynamic_music(120, 44100, 20), 44100, Music},
      {"song with drums 110 BPM", song(110, 48000, 30, true), 48000, Music},
      {"song with drums 126 BPM, 6 s", song(126, 48000, 6, true), 48000, Music},
      {"chords and bass 72 BPM", song(72, 48000, 30, false), 48000, Music},
      {"espeak-ng en, 140 wpm", say(en + " " + en2, "en", 140, 48000), 48000, NotMusic},
      {"espeak-ng en-us, 175 wpm", say(en + " " + en2, "en-us", 175, 44100), 44100, NotMusic},
      {"espeak-ng sv, 175 wpm", say(sv + " " + sv, "sv", 175, 48000), 48000, NotMusic},
      {"espeak-ng de, 140 wpm", say(en + " " + en2, "de", 140, 48000), 48000, NotMusic},
      {"espeak-ng, two voices back to back", two_voices(48000), 48000, NotMusic},
      {"espeak-ng sv, first 3 s", first(say(sv, "sv", 175, 48000), 3, 48000), 48000, NotMusic},
      {"espeak-ng, two voices, first 10 s", first(two_voices(48000), 10, 48000), 48000, NotMusic},
      {"white noise", noise(48000, 20, false, false), 48000, NotMusic},
      {"reddened noise", noise(48000, 20, true, false), 48000, NotMusic},
      {"swelling reddened noise", noise(44100, 20, true, true), 44100, NotMusic},
      {"steady 440 Hz sine, 60 s", steady_sine(440, 48000, 60), 48000, NoTempo},
      {"steady 55 Hz sine", steady_sine(55, 44100, 30), 44100, NoTempo},
      {"held saw chord, stereo", saw_chord(48000, 20), 48000, NoTempo, 2},
      {"drone with swell and vibrato", drone(48000, 30), 48000, NoTempo},
      {"pad without attacks", attackless_pad(48000, 30), 48000, NoTempo},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.x.size(), size_t{c.rate}) << c.name << ": espeak-ng made no speech";
    auto a = analyze_tempo(c.x, c.channels, c.rate, 4);
    const float confidence = a ? a->confidence : 0.0f;
    std::printf("[ confidence ] %-44s %.3f  (%s)\n", c.name.c_str(), confidence,
                a ? (std::to_string(a->bpm) + " BPM").c_str() : "no tempo");
    if (c.kind == Music)
      EXPECT_GE(confidence, kImportThreshold) << c.name;
    else if (c.kind == NotMusic)
      EXPECT_LT(confidence, kImportThreshold) << c.name;
    else
      EXPECT_FALSE(a) << c.name << ": " << a->bpm << " BPM, " << a->transients_sec.size()
                      << " transients";
  }
}

TEST(Tempo, ATransientAtEveryClickAndTheBeatOnTheClicks) {
  const uint32_t rate = 48000;
  std::vector<float> x = click_track(120, rate, 20, 2, 0.25);
  auto a = analyze_tempo(x, 2, rate, 4);
  ASSERT_TRUE(a);
  const double fps = rate / 512.0;
  // Clicks at 0.25 + k/2 s; each shows within a block or two.
  ASSERT_EQ(a->transients_sec.size(), 40u);
  for (size_t k = 0; k < a->transients_sec.size(); ++k)
    EXPECT_NEAR(a->transients_sec[k], 0.25 + k * 0.5, 2.0 / fps) << k;
  EXPECT_NEAR(std::remainder(a->beat_offset_sec - 0.25, 0.5), 0.0, 0.001);
  EXPECT_GT(a->confidence, 0.5f);
  EXPECT_LE(a->confidence, 1.0f);
}

// A bare click track, nothing between the clicks, whatever the click: an impulse, a 1 ms tone
// burst, 10 ms of noise, a 20 ms beep. Each reads its tempo sure, and the grid lies on the clicks
// (after silence the start of a short click is easily placed a window early).
TEST(Tempo, BareClickTracksReadSureWithTheGridOnTheClicks) {
  enum Shape { Impulse, Burst, Noise, Beep };
  struct Row {
    Shape shape;
    double bpm, offset;
    uint32_t rate;
  };
  const Row rows[] = {{Impulse, 120, 0.0, 48000}, {Burst, 120, 0.25, 44100},
                      {Noise, 120, 0.1, 48000},   {Beep, 120, 0.0, 48000},
                      {Impulse, 90, 0.3, 44100},  {Noise, 140, 0.05, 48000}};
  for (const Row& r : rows) {
    const double seconds = 30;
    std::vector<float> x(static_cast<size_t>(seconds * r.rate), 0.0f);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const size_t len = r.shape == Impulse ? 1
                       : r.shape == Burst ? r.rate / 1000
                       : r.shape == Noise ? r.rate / 100
                                          : r.rate / 50;
    for (int k = 0;; ++k) {
      const auto at = static_cast<size_t>(std::llround((r.offset + k * 60 / r.bpm) * r.rate));
      if (at + len > x.size()) break;
      for (size_t i = 0; i < len; ++i) {
        const double t = double(i) / r.rate;
        x[at + i] = r.shape == Impulse ? 1.0f
                    : r.shape == Burst ? float(0.8 * std::sin(2 * std::numbers::pi * 3000 * t))
                    : r.shape == Noise ? 0.5f * u(rng)
                                       : float(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
      }
    }
    auto a = analyze_tempo(x, 1, r.rate, 4);
    const std::string what = std::to_string(int(r.shape)) + " at " + std::to_string(r.bpm);
    ASSERT_TRUE(a) << what;
    EXPECT_FALSE(a->alternate_bpm) << what;
    EXPECT_NEAR(a->bpm, r.bpm, 0.001 * r.bpm) << what;
    EXPECT_NEAR(std::remainder(a->beat_offset_sec - r.offset, 60 / r.bpm), 0.0, 0.001) << what;
    EXPECT_GE(a->confidence, 0.25f) << what;  // enough for the import to take it for the grid
  }
}

TEST(Tempo, TheDownbeatFollowsTheBarAndNumeratorZeroIsTheBeat) {
  const uint32_t rate = 48000;
  // 112.5 beats per minute is a whole 50 blocks at 48 kHz, so the beat grid does not drift.
  // Every third click, from the second one, is twice as loud: the bar starts there.
  const double beat = 60.0 / 112.5;
  std::vector<float> x = click_track(112.5, rate, 24, 1, 0.0);
  std::vector<float> accents = click_track(112.5 / 3.0, rate, 24, 1, beat);
  for (size_t i = 0; i < x.size(); ++i) x[i] += accents[i];
  auto waltz = analyze_tempo(x, 1, rate, 3);
  ASSERT_TRUE(waltz);
  EXPECT_NEAR(std::fmod(waltz->downbeat_offset_sec, 3 * beat), beat, 0.03);
  auto none = analyze_tempo(x, 1, rate, 0);
  ASSERT_TRUE(none);
  EXPECT_DOUBLE_EQ(none->downbeat_offset_sec, none->beat_offset_sec);
}

TEST(Tempo, NoTempoInShortOrSilentSources) {
  EXPECT_FALSE(analyze_tempo(click_track(120, 48000, 4095 / 48000.0), 1, 48000, 4));
  EXPECT_FALSE(analyze_tempo(std::vector<float>(48000 * 10, 0.0f), 1, 48000, 4));
  EXPECT_FALSE(analyze_tempo(click_track(120, 48000, 10), 1, 0, 4));
  EXPECT_TRUE(analyze_tempo(click_track(120, 48000, 10), 1, 48000, 4));
}

TEST(Tempo, TransientsKeepTheStrongerOfTwoCloseOnesAndStopAt2048) {
  const uint32_t rate = 48000;
  // Pairs of clicks 30 ms apart every 400 ms: the second, louder one stays.
  std::vector<float> x(rate * 12, 0.0f);
  for (int k = 0; k < 28; ++k) {
    std::vector<float> first = click_track(1, rate, 0.02, 1, 0), second = first;
    const size_t at = size_t(0.1 * rate + k * 0.4 * rate), gap = size_t(0.03 * rate);
    for (size_t i = 0; i < first.size(); ++i) {
      x[at + i] += 0.4f * first[i];
      x[at + gap + i] += second[i];
    }
  }
  auto a = analyze_tempo(x, 1, rate, 4);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->transients_sec.size(), 28u);
  for (size_t k = 0; k < 28; ++k) EXPECT_NEAR(a->transients_sec[k], 0.13 + k * 0.4, 0.015) << k;

  // A click every 80 ms for 4 minutes: 3000 onsets, the first 2048 kept.
  std::vector<float> dense = click_track(750, rate, 240);
  auto d = analyze_tempo(dense, 1, rate, 4);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->transients_sec.size(), kMaxTransients);
  EXPECT_NEAR(d->transients_sec.back(), 0.1 + 2047 * 0.08, 0.02);
}

TEST(TempoCommands, AnalyzeBeatsAndDetectBpmAgree) {
  morvane::testing::TestContext tc;
  auto registry = std::make_shared<media::SourceRegistry>();
  tc.states->manage(registry);
  CommandTable table;
  register_tempo_commands(table);
  std::string id = media::new_source_id(), quiet = media::new_source_id();
  std::vector<float> x = click_track(128, 44100, 15, 2);
  registry->register_source(id, media::Source::owned(x, 2, x.size() / 2, 44100));
  registry->register_source(quiet, media::Source::owned(std::vector<float>(4095), 1, 4095, 44100));
  auto run = [&](const std::string& name, const std::string& args) {
    return morvane::testing::invoke(table, tc.ctx(), name, json::Value::parse(args));
  };
  auto beats = run("analyze_beats", R"({"sourceId":")" + id + R"("})");
  ASSERT_TRUE(beats.ok) << beats.text;
  auto v = json::Value::parse(beats.text);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  auto bpm = run("detect_bpm", R"({"sourceId":")" + id + R"("})");
  ASSERT_TRUE(bpm.ok);
  EXPECT_EQ(json::Value::parse(bpm.text).get<double>(), v["bpm"].get<double>());
  EXPECT_NEAR(v["bpm"].get<double>(), 128, 0.5);
  EXPECT_EQ(beats.text.find(R"({"bpm":)"), 0u);
  EXPECT_NE(beats.text.find(R"(,"confidence":)"), std::string::npos);
  EXPECT_LT(beats.text.find("beatOffsetSec"), beats.text.find("downbeatOffsetSec"));
  EXPECT_LT(beats.text.find("downbeatOffsetSec"), beats.text.find("transientsSec"));

  // A hesitant reading names the other tempo last.
  std::string unsure = media::new_source_id();
  std::vector<float> drums =
      morvane::testing::song_stems(128, 48000, 30, morvane::testing::Kick::Syncopated).drums;
  registry->register_source(unsure, media::Source::owned(drums, 1, drums.size(), 48000));
  auto hesitant =
      json::Value::parse(run("analyze_beats", R"({"sourceId":")" + unsure + R"("})").text);
  EXPECT_NEAR(hesitant["bpm"].get<double>(), 128, 0.5);
  EXPECT_NEAR(hesitant["alternateBpm"].get<double>(), 128 * 2 / 3.0, 0.5);
  EXPECT_EQ(beats.text.find("alternateBpm"), std::string::npos);

  EXPECT_EQ(run("analyze_beats", R"({"sourceId":")" + quiet + R"(","numerator":3})").text, "null");
  EXPECT_EQ(run("detect_bpm", R"({"sourceId":")" + quiet + R"("})").text, "null");
  EXPECT_EQ(run("detect_bpm", R"({"sourceId":"nope"})").text, "err.sourceNotFound");
  auto neg = run("analyze_beats", R"({"sourceId":")" + id + R"(","numerator":-1})");
  EXPECT_FALSE(neg.ok);
  EXPECT_NE(neg.text.find("numerator"), std::string::npos) << neg.text;
}

}  // namespace
}  // namespace morvane::analysis
