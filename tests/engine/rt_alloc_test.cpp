// The mixer on the audio thread: once a state is prepared and its scratch buffers have grown,
// mix_block allocates and frees nothing. This binary replaces the global allocation functions
// to count what a marked thread asks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "engine/mixer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts heap traffic on one thread while the mixer runs. The replaced operator new and both
// operator delete forms add to t_allocations when t_audio_thread is set, and they serve the whole
// binary, so the flag and counter are thread-local. The test builds a dense graph, runs one
// unmarked block to grow the buffers, then marks the thread, mixes, unmarks it and reads the
// counter. A last step allocates on purpose, to prove that a count of zero means something.
thread_local bool t_audio_thread = false;
thread_local size_t t_allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (t_audio_thread) ++t_allocations;
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  // Deleting null frees nothing, so it is not counted.
  if (p && t_audio_thread) ++t_allocations;
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  if (p && t_audio_thread) ++t_allocations;
  std::free(p);
}

using namespace morvane;
using namespace morvane::engine;

TEST(RealTime, MixBlockNeitherAllocatesNorFrees) {
  std::vector<float> samples(2 * 48000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 97.0f;
  auto src = media::Source::owned(samples, 2, 48000, 44100);
  EngineGraph g;
  g.buses.push_back(GraphBus{DelaySettings{120.0f, 0.4f, 0.3f}, ReverbSettings{0.5f, 0.5f, 0.3f},
                             1.0f, 0.0f, true});
  for (int ti = 0; ti < 3; ++ti) {
    GraphTrack t;
    for (int ci = 0; ci < 3; ++ci) {
      GraphClip c;
      c.source = src;
      c.key = static_cast<uint64_t>(10 + ti * 3 + ci);
      // Clips run 0 to 0.5, 0.3 to 0.8 and 0.6 to 1.1 s, so neighbours overlap by 0.2 s.
      c.start = ci * 0.3;
      c.dur = 0.5;
      c.fade_in_sec = 0.05;
      c.fade_out_sec = 0.1;
      c.gain_points = {{0.0, 1.0f}, {1.0, 0.5f}};
      c.pan_points = {{0.5, 0.3f}};
      c.eq_low_db = 3.0f;
      c.eq_high_db = -2.0f;
      c.looped = ci == 1;
      c.loop_len = 0.1;
      t.clips.push_back(c);
    }
    t.vol_points = {{0.0, 1.0f}, {1.0, 0.5f}};
    t.pan_points = {{0.0, -0.2f}};
    t.eq_enabled = true;
    t.high_pass_hz = 60.0f;
    t.bands = {{1000.0f, 3.0f, 1.0f}};
    t.gate = GateSettings{-60.0f, 20.0f, 10.0f};
    t.compressor = CompressorSettings{-20.0f, 3.0f, 5.0f, 50.0f, 1.0f};
    t.deesser = DeEsserSettings{6000.0f, -30.0f, 6.0f};
    t.delay = DelaySettings{80.0f, 0.3f, 0.2f};
    t.reverb = ReverbSettings{0.4f, 0.5f, 0.2f};
    t.sends = {{0, 0.5f, true}};
    t.output_bus = ti == 2 ? std::optional<size_t>(0) : std::nullopt;
    t.fx = {FxSpan{0.2, 0.3, 0.1, 0, 0.5f, FxKind::Echo, false, false, false}};
    g.tracks.push_back(t);
  }
  g.master = GraphMaster{{-10.0f, 2.0f, 5.0f, 100.0f, 0.0f}, 2.0f, -1.0f};

  MixerState st(2, 48000.0f);
  resync_mixer(st, g);
  std::vector<float> out(2 * 1024);
  std::vector<TrackPreview> previews(64);
  mix_block(st, g, out, true, previews, 0.0, 1.0f);  // grows the scratch buffers

  t_audio_thread = true;
  t_allocations = 0;
  double pos = 1024.0 / 48000.0;
  // 2542 frames a round, 20 blocks per size, carry the position to about 1.08 s, past the start of
  // every clip. No block exceeds the 1024 frames of the warm-up.
  for (size_t frames : {1024u, 511u, 7u, 1000u}) {
    for (int b = 0; b < 20; ++b) {
      mix_block(st, g, std::span<float>(out.data(), 2 * frames), true, previews, pos, 0.8f);
      pos += static_cast<double>(frames) / 48000.0;
    }
  }
  reset_mixer_memories(st);
  mix_block(st, g, out, true, previews, 0.25, 1.0f);
  // Unmarked before the check, since the test framework may allocate too.
  t_audio_thread = false;
  EXPECT_EQ(t_allocations, 0u);

  // The counter does see what a marked thread allocates.
  t_audio_thread = true;
  t_allocations = 0;
  { std::vector<int> v(3); }
  t_audio_thread = false;
  // One allocation for the vector's storage and one free at the closing brace.
  EXPECT_EQ(t_allocations, 2u);
}
