/*
 * Reads loudness and true peak through libebur128, either over a stream fed in chunks or over a
 * whole buffer at once. The wrapper owns one library state: it is created for chosen measurements,
 * fed frames, then queried, and a library failure comes back as an error naming the step. The
 * whole-buffer reading splits a long input into adjoining pieces, gives each its own meter, and
 * takes the largest result. No meter is shared between threads.
 */
#include <ebur128.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/threads.hpp"
#include "tp_limiter/tp_limiter.hpp"

namespace morvane::tp_limiter {

namespace {

std::string reason(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM:
      return "out of memory";
    case EBUR128_ERROR_INVALID_MODE:
      return "measurement not enabled";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX:
      return "no such channel";
    default:
      return "error " + std::to_string(code);
  }
}

Error failed(const char* step, int code) {
  return err(std::string("loudness meter: ") + step + ": " + reason(code));
}

// The true peak of frames [first, end), read by a meter that first sees the frames just before
// them: its interpolator then holds what one meter over the whole buffer would hold there, and
// the reading of the piece alone is that meter's reading over the same frames.
Result<double> piece_true_peak(const float* samples, size_t first, size_t end, uint32_t channels,
                               uint32_t rate) {
  constexpr size_t kLeadIn = 64;  // more than the interpolator's memory
  MV_TRY(Ebur128Meter meter, Ebur128Meter::create(channels, rate, Ebur128Meter::kTruePeak));
  // The first piece starts at frame 0 and so gets no lead-in.
  const size_t lead = std::min(first, kLeadIn);
  // The lead-in must be a separate add: the reading below covers the last add alone, so peaks
  // before `first` count only in the piece that owns them.
  if (lead > 0) MV_TRY_STATUS(meter.add(samples + (first - lead) * channels, lead));
  MV_TRY_STATUS(meter.add(samples + first * channels, end - first));
  return meter.last_true_peak();
}

}  // namespace

Result<double> meter_true_peak(const float* samples, size_t frames, uint32_t channels, uint32_t rate,
                               size_t threads) {
  constexpr size_t kPieceFrames = size_t{1} << 21;
  constexpr size_t kDefaultThreads = 4;
  if (rate == 0 || frames == 0) return 0.0;
  const uint32_t ch = std::max<uint32_t>(channels, 1);
  if (threads == 0)
    threads = std::min<size_t>(kDefaultThreads, std::thread::hardware_concurrency());
  // Rounding down keeps split pieces at 2^21 frames or longer: 5,000,000 frames make two pieces,
  // 4,000,000 stay whole. The inner maximum covers a hardware thread count reported as 0.
  const size_t pieces = std::clamp<size_t>(frames / kPieceFrames, 1, std::max<size_t>(threads, 1));
  if (pieces == 1) return piece_true_peak(samples, 0, frames, ch, rate);
  std::vector<Result<double>> peaks(pieces, 0.0);
  auto piece = [&](size_t k) {
    // Each piece ends where the next begins, so no frame is skipped or read twice, and each writes
    // only its own slot, so no lock is needed.
    peaks[k] = piece_true_peak(samples, frames * k / pieces, frames * (k + 1) / pieces, ch, rate);
  };
  std::vector<std::thread> running;
  for (size_t k = 1; k < pieces; ++k) {
    // `k` is captured by value because the loop moves on while the thread runs. If no thread can
    // be started, the piece is read here instead.
    auto t = spawn_thread("morvane-tp", [&piece, k] { piece(k); });
    if (t.ok())
      running.push_back(std::move(*t));
    else
      piece(k);
  }
  piece(0);
  // The threads use `peaks` and the caller's samples by reference, so all must end before the
  // results are read or the function returns.
  for (std::thread& t : running) t.join();
  double peak = 0.0;
  for (const Result<double>& p : peaks) {
    // One failed piece fails the whole reading, since its part of the buffer might hold the
    // largest peak.
    if (!p.ok()) return err(p.error());
    peak = std::max(peak, *p);
  }
  return peak;
}

struct Ebur128Meter::Handle {
  ebur128_state* st = nullptr;
  ~Handle() {
    if (st) ebur128_destroy(&st);
  }
};

Ebur128Meter::Ebur128Meter(std::unique_ptr<Handle> h, uint32_t channels)
    : h_(std::move(h)), channels_(channels) {}
// The moves and the destructor are defined here, where `Handle` is complete, as `unique_ptr`
// needs. A moved-from meter holds no handle and must not be fed or queried.
Ebur128Meter::Ebur128Meter(Ebur128Meter&&) noexcept = default;
Ebur128Meter& Ebur128Meter::operator=(Ebur128Meter&&) noexcept = default;
Ebur128Meter::~Ebur128Meter() = default;

Result<Ebur128Meter> Ebur128Meter::create(uint32_t channels, uint32_t rate, int modes) {
  int mode = 0;
  if (modes & kIntegrated) mode |= EBUR128_MODE_I;
  if (modes & kTruePeak) mode |= EBUR128_MODE_TRUE_PEAK;
  // Zero channels never reach the library and end in the same error as a refused state.
  ebur128_state* st = channels > 0 ? ebur128_init(channels, rate, mode) : nullptr;
  if (!st)
    return err("loudness meter: create failed (" + std::to_string(channels) + " channels at " +
               std::to_string(rate) + " Hz)");
  auto h = std::make_unique<Handle>();
  h->st = st;
  return Ebur128Meter(std::move(h), channels);
}

Status Ebur128Meter::add(const float* interleaved, size_t frames) {
  // An empty add leaves the state alone, so `last_true_peak` still answers for the chunk before
  // it.
  if (frames == 0) return {};
  const int rc = ebur128_add_frames_float(h_->st, interleaved, frames);
  if (rc != EBUR128_SUCCESS) return failed("add samples", rc);
  return {};
}

Result<double> Ebur128Meter::integrated() const {
  double lufs = 0.0;
  // Needs a meter created with `kIntegrated`; otherwise the library reports an invalid mode, which
  // comes back as an error.
  const int rc = ebur128_loudness_global(h_->st, &lufs);
  if (rc != EBUR128_SUCCESS) return failed("loudness query", rc);
  return lufs;
}

Result<double> Ebur128Meter::true_peak(uint32_t channel) const {
  double tp = 0.0, sp = 0.0;
  int rc = ebur128_true_peak(h_->st, channel, &tp);
  // The library's true-peak mode includes its sample-peak mode, so this query needs no flag of its
  // own.
  if (rc == EBUR128_SUCCESS) rc = ebur128_sample_peak(h_->st, channel, &sp);
  if (rc != EBUR128_SUCCESS) return failed("true peak query", rc);
  return std::max(tp, sp);
}

Result<double> Ebur128Meter::max_true_peak() const {
  double peak = 0.0;
  for (uint32_t c = 0; c < channels_; ++c) {
    MV_TRY(double p, true_peak(c));
    peak = std::max(peak, p);
  }
  return peak;
}

Result<double> Ebur128Meter::last_true_peak() const {
  double peak = 0.0;
  for (uint32_t c = 0; c < channels_; ++c) {
    double tp = 0.0;
    const int rc = ebur128_prev_true_peak(h_->st, c, &tp);
    if (rc != EBUR128_SUCCESS) return failed("true peak query", rc);
    peak = std::max(peak, tp);
  }
  return peak;
}

}  // namespace morvane::tp_limiter
