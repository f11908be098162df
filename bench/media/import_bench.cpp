// Import speed against FFmpeg's own command-line decoder, on one hour of stereo 48 kHz audio in
// WAV, FLAC and MP3. The files are made once with ffmpeg in /tmp/morvane-bench-media and kept
// for later runs. Each iteration decodes the file with `ffmpeg -i FILE -f f32le -y /dev/null`
// and with decode_source (into a PCM scratch file with the overview peaks), and reports:
//   ffmpeg_s, import_s        seconds per run
//   speed_vs_ffmpeg           ffmpeg_s / import_s (1.0 = as fast as ffmpeg, the goal)
//   cpu_speed_vs_ffmpeg       the same ratio of CPU seconds (ffmpeg's child, all of the import's
//                             threads)
//   heap_growth_MB            heap in use while the imported source is alive, minus before
// BM_Convert converts an hour of 44.1 kHz stereo (imported beforehand, not timed) to 48 kHz the
// way a source at another rate than the mix is converted, against `sox FILE -t f32 /dev/null
// rate -v 48000` (very high quality) on the same file in the same run:
//   sox_s, convert_s          seconds per run
//   speed_vs_sox              sox_s / convert_s (1.0 = as fast as sox, the goal)
// Run by hand: bench_media [--benchmark_filter=...]; never part of the tests.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "media/decode.hpp"
#include "media/fixtures.hpp"
#include "media/rate_convert.hpp"

namespace fs = std::filesystem;
using morvane::media::testing::run_tool;

extern char** environ;

namespace {

const fs::path kDir = "/tmp/morvane-bench-media";

// One hour: a tone plus quiet noise, so the codecs have real work to do.
fs::path ensure_file(const std::string& name, std::vector<std::string> codec,
                     const std::string& rate = "48000") {
  fs::create_directories(kDir);
  fs::path out = kDir / name;
  if (fs::exists(out)) return out;
  fs::path tmp = kDir / ("partial-" + name);
  std::vector<std::string> a = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=" + rate + ":duration=3600", "-f", "lavfi", "-i",
      "anoisesrc=color=pink:sample_rate=" + rate + ":amplitude=0.05:duration=3600",
      "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo", "-ar", rate};
  a.insert(a.end(), codec.begin(), codec.end());
  a.push_back(tmp.string());
  if (!run_tool(a)) return {};
  fs::rename(tmp, out);
  return out;
}

double cpu_seconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs ffmpeg's decoder to /dev/null; answers the child's CPU seconds, or a negative number.
double ffmpeg_decode_cpu(const fs::path& file) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(),
                                   "-f", "f32le", "-y", "/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  struct rusage u {};
  if (::wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return cpu_seconds(u);
}

// Runs a tool to completion; answers its wall-clock seconds, or a negative number.
double run_timed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The import's threads, all of them (its decoders and writers run on several).
double process_cpu() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Import(benchmark::State& state, std::string name, std::vector<std::string> codec) {
  fs::path file = ensure_file(name, codec);
  if (file.empty()) {
    state.SkipWithError("could not make the test file with ffmpeg");
    return;
  }
  double ffmpeg_total = 0, import_total = 0, heap_growth = 0;
  double ffmpeg_cpu = 0, import_cpu = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double fc = ffmpeg_decode_cpu(file);
    ffmpeg_total += seconds_since(t0);
    if (fc < 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    ffmpeg_cpu += fc;
    size_t heap_before = mallinfo2().uordblks;
    double c0 = process_cpu();
    t0 = std::chrono::steady_clock::now();
    auto decoded = morvane::media::decode_source(file.string(), {});
    double t = seconds_since(t0);
    import_cpu += process_cpu() - c0;
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    heap_growth = std::max(heap_growth, (static_cast<double>(mallinfo2().uordblks) -
                                         static_cast<double>(heap_before)) / 1e6);
    benchmark::DoNotOptimize(decoded->overview.peaks.data());
    state.SetIterationTime(t);
    import_total += t;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ffmpeg_s"] = ffmpeg_total / n;
  state.counters["import_s"] = import_total / n;
  state.counters["speed_vs_ffmpeg"] = ffmpeg_total / import_total;
  // On a busy machine the CPU time is the fairer measure of the work done.
  state.counters["cpu_speed_vs_ffmpeg"] = ffmpeg_cpu / import_cpu;
  state.counters["heap_growth_MB"] = heap_growth;
}

BENCHMARK_CAPTURE(BM_Import, wav, "hour.wav", {"-c:a", "pcm_s16le"})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Import, flac, "hour.flac", {"-c:a", "flac"})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Import, mp3, "hour.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"})
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

void BM_Convert(benchmark::State& state) {
  fs::path file = ensure_file("hour-44k.wav", {"-c:a", "pcm_s16le"}, "44100");
  if (file.empty()) {
    state.SkipWithError("could not make the test file with ffmpeg");
    return;
  }
  auto decoded = morvane::media::decode_source(file.string(), {});
  if (!decoded) {
    state.SkipWithError(decoded.error().c_str());
    return;
  }
  double sox_total = 0, convert_total = 0;
  for (auto _ : state) {
    const double s = run_timed({"sox", "-V1", file.string(), "-t", "f32", "/dev/null", "rate",
                                "-v", "48000"});
    if (s < 0) {
      state.SkipWithError("sox failed (is it installed?)");
      return;
    }
    sox_total += s;
    const auto t0 = std::chrono::steady_clock::now();
    auto converted = morvane::media::convert_source(decoded->source, 48000);
    const double t = seconds_since(t0);
    if (!converted.ok()) {
      state.SkipWithError(converted.error().c_str());
      return;
    }
    benchmark::DoNotOptimize((*converted)->samples().data());
    state.SetIterationTime(t);
    convert_total += t;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sox_s"] = sox_total / n;
  state.counters["convert_s"] = convert_total / n;
  state.counters["speed_vs_sox"] = sox_total / convert_total;
}
BENCHMARK(BM_Convert)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
