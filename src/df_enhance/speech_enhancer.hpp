// The speech-enhancement engine: the DeepFilterNet3 networks run in streaming fashion, one hop
// of 480 samples at 48 kHz at a time, with their signal processing around them (analysis,
// features, band gains, deep filter, post-filter, attenuation limit, overlap-add synthesis).
//
// One engine belongs to one job and is used from one thread at a time. Opening it allocates
// everything; processing a hop allocates nothing. The output lags the input by
// lookahead * hop + (window - hop) samples (1440 for this model).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::df_enhance {

struct SpeechModelParams {
  uint64_t channels = 1;  // channels processed together, each with its own state
  bool post_filter = false;
  float post_filter_beta = 0.02f;
  // The absolute value counts. 100 or more: no limit; below 0.01: the input comes back.
  float atten_limit_db = 100.0f;
  float min_snr_db = -10.0f;              // below: the frame is noise only
  float max_snr_db = 30.0f;               // above: the frame passes unprocessed
  float max_snr_deep_filter_db = 20.0f;   // above (and up to max_snr_db): band gains only
};

class SpeechEnhancer {
 public:
  // Opens the engine from the model linked into the program.
  static Result<std::unique_ptr<SpeechEnhancer>> open(const SpeechModelParams& params);
  // Opens it from a model archive in memory.
  static Result<std::unique_ptr<SpeechEnhancer>> open_archive(std::span<const std::byte> archive,
                                                              const SpeechModelParams& params);
  ~SpeechEnhancer();
  SpeechEnhancer(const SpeechEnhancer&) = delete;
  SpeechEnhancer& operator=(const SpeechEnhancer&) = delete;

  size_t hop_size() const;
  size_t window_size() const;
  size_t lookahead() const;  // in hops
  uint64_t channels() const;
  int sample_rate() const;

  // Processes one hop of each channel: `input` and `output` hold channels * hop samples, channel
  // after channel. Fails when the sizes are wrong or a sample is not finite.
  // job thread; never allocates
  Status process(std::span<const float> input, std::span<float> output) noexcept;

  // The local SNR the encoder estimated for the last hop of a channel (dB).
  float last_lsnr(uint64_t channel = 0) const;

  struct Impl;

 private:
  SpeechEnhancer();
  std::unique_ptr<Impl> impl_;
};

// Rectangular ERB bands of a real FFT: the number of bins of each band, lowest first.
std::vector<size_t> erb_band_widths(int sample_rate, int fft_size, int nb_bands,
                                    int min_bins_per_band);

}  // namespace morvane::df_enhance
