// The speech-enhancement model as it ships inside the program: one gzip-compressed tar archive
// holding the three networks and their configuration, found by file name wherever they stand in
// the archive's folders.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::df_enhance {

// The archive linked into the program.
std::span<const std::byte> embedded_model_archive();

struct ModelFiles {
  std::vector<std::byte> enc;
  std::vector<std::byte> erb_dec;
  std::vector<std::byte> df_dec;
  std::string config;                  // config.ini
  std::optional<std::string> version;  // version.txt, when present
};

// Reads the entries out of a gzip-compressed tar archive held in memory.
Result<ModelFiles> read_model_archive(std::span<const std::byte> archive);

// What the engine takes from config.ini.
struct ModelConfig {
  std::string model;  // [train] model
  int sr = 0;
  int fft_size = 0;
  int hop_size = 0;
  int nb_erb = 0;
  int nb_df = 0;
  int df_order = 0;
  int df_lookahead = -1;
  int conv_lookahead = -1;
  int min_nb_erb_freqs = 0;
  double norm_tau = 0.0;
  std::optional<double> norm_alpha;
  double lsnr_min = -15.0;
  double lsnr_max = 35.0;
};

// Parses config.ini; keys of [df] missing there are taken from [deepfilternet]. Fails when a
// key the engine needs is missing or malformed.
Result<ModelConfig> parse_model_config(const std::string& text);

}  // namespace morvane::df_enhance
