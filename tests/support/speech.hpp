// Synthetic speech for tests and benchmarks: espeak-ng speaks a sentence into a 16-bit WAV file,
// which is read back as floats and resampled to the rate asked for.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dsp/resample.hpp"

namespace morvane::testing {

// The samples of a 16-bit PCM WAV file, as floats in [-1, 1), and its rate.
inline std::pair<std::vector<float>, uint32_t> read_wav16(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
  };
  uint32_t rate = 0;
  std::vector<float> out;
  for (size_t o = 12; o + 8 <= b.size();) {
    std::string id(b.data() + o, 4);
    size_t len = u32(o + 4);
    if (id == "fmt ") rate = u32(o + 12);
    if (id == "data") {
      len = std::min(len, b.size() - o - 8);
      for (size_t k = 0; k + 1 < len; k += 2) {
        int16_t s;
        std::memcpy(&s, b.data() + o + 8 + k, 2);
        out.push_back(s / 32768.0f);
      }
      break;
    }
    o += 8 + len + (len & 1);
  }
  return {out, rate};
}

// `text` spoken by espeak-ng (the program at `espeak`) in `voice` at `words_per_minute`,
// resampled to `rate`. Empty when espeak-ng fails.
inline std::vector<float> espeak_speech(const std::string& espeak, const std::string& text,
                                        int words_per_minute = 160, uint32_t rate = 48000,
                                        const std::string& voice = "en") {
  namespace fs = std::filesystem;
  static int counter = 0;
  fs::path wav = fs::temp_directory_path() / ("morvane-espeak-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(++counter) + ".wav");
  std::string cmd = "'" + espeak + "' -v " + voice + " -s " + std::to_string(words_per_minute) + " -w '" +
                    wav.string() + "' '" + text + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  auto [s, from] = read_wav16(wav);
  fs::remove(wav);
  if (s.empty() || from == 0) return {};
  return dsp::resample(s, from, rate);
}

}  // namespace morvane::testing
