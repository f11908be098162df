// FFmpeg's two-pass loudness normalisation, the anchor of the export and mastering benchmarks:
// a measuring pass whose figures (print_format=json) the second pass applies with linear=true,
// both on one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace morvane::bench {

// Runs both passes over `input` toward `target_lufs` under -1 dBTP; `output` is what follows
// the filter on the second command line (codec and file, or "-f null -"). False when a pass
// fails or the first answers no figures.
inline bool ffmpeg_loudnorm_two_pass(const std::string& input, double target_lufs,
                                     const std::string& output) {
  const std::string norm = "loudnorm=I=" + std::to_string(target_lufs) + ":TP=-1";
  const std::string measure = "ffmpeg -nostdin -hide_banner -threads 1 -i '" + input + "' -af " +
                              norm + ":print_format=json -f null - 2>&1";
  std::string text;
  FILE* p = ::popen(measure.c_str(), "r");
  if (!p) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (::pclose(p) != 0) return false;
  std::string args;
  for (auto [key, option] : {std::pair{"input_i", "measured_I"},
                             {"input_tp", "measured_TP"},
                             {"input_lra", "measured_LRA"},
                             {"input_thresh", "measured_thresh"},
                             {"target_offset", "offset"}}) {
    std::smatch m;
    if (!std::regex_search(text, m,
                           std::regex(std::string("\"") + key + "\"\\s*:\\s*\"([-0-9.inf]+)\"")))
      return false;
    args += std::string(":") + option + "=" + m[1].str();
  }
  const std::string apply = "ffmpeg -nostdin -v error -y -threads 1 -i '" + input + "' -af " +
                            norm + args + ":linear=true " + output;
  return std::system(apply.c_str()) == 0;
}

}  // namespace morvane::bench
