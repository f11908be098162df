// Audio fixtures made at test time: a reference signal written as a float WAV in code, and the
// other formats made from it by the ffmpeg and flac command-line tools.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "media/result_writers.hpp"

extern char** environ;

namespace morvane::media::testing {

// Runs a tool with an argv (no shell); true when it exits with 0.
inline bool run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Interleaved test signal: a 440 Hz tone on the first channel, 660 Hz on the second.
inline std::vector<float> tone(size_t frames, unsigned channels, unsigned rate) {
  std::vector<float> s(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    double t = static_cast<double>(f) / rate;
    s[f * channels] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
    if (channels > 1) s[f * channels + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660 * t + 0.3));
  }
  return s;
}

// The reference as a 32-bit float WAV.
inline std::filesystem::path write_reference(const std::filesystem::path& dir, size_t frames,
                                             unsigned channels, unsigned rate) {
  auto p = dir / ("ref-" + std::to_string(channels) + "-" + std::to_string(rate) + "-" +
                  std::to_string(frames) + ".wav");
  if (!std::filesystem::exists(p)) {
    auto s = tone(frames, channels, rate);
    if (!write_result_audio(p, s, static_cast<uint16_t>(channels), rate)) return {};
  }
  return p;
}

// ffmpeg -i <in> <codec args...> <out>
inline bool ffmpeg(const std::filesystem::path& in, std::vector<std::string> codec,
                   const std::filesystem::path& out) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", in.string()};
  a.insert(a.end(), codec.begin(), codec.end());
  a.push_back(out.string());
  return run_tool(a);
}

}  // namespace morvane::media::testing
