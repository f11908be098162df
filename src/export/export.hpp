// Export: the mix, a range of it or one file per track, rendered offline through the same mixer
// the engine plays, optionally brought to a loudness target under the export limiter or run
// through the mastering chain, written as WAV, FLAC or M4A, with a chapter file and a report
// beside it.
//
// Commands: `export_audio` {request, channel} and `export_stems` {request, channel}; both are
// jobs on the blocking pool that report progress on their channel and stop at the next chunk
// when their job id is cancelled. The jobs render the graph they loaded when they started;
// edits made meanwhile do not change what is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_read.hpp"
#include "app/result.hpp"
#include "engine/engine_shared.hpp"
#include "engine/graph.hpp"

namespace morvane {
class CommandTable;
}

namespace morvane::exporter {

// ---- Requests and results ----

struct ChapterDef {
  double t = 0.0;  // seconds on the timeline
  std::string name;
};

struct ExportRequest {
  std::string format;  // as given
  uint32_t sample_rate = 0;
  std::optional<uint16_t> bit_depth;
  std::optional<uint32_t> bitrate;
  std::optional<std::string> job_id;
  std::optional<float> target_lufs;
  bool limiter = false;
  bool master = false;
  std::vector<ChapterDef> chapters;
  bool write_report = false;
  std::optional<double> range_start;
  std::optional<double> range_end;
  std::string path;
};

// An ExportRequest from its JSON object, or from an array of its thirteen values in the order
// above.
Result<ExportRequest> read_export_request(const json::Value& v);

struct ExportResult {
  std::string path;
  std::string format;  // upper case
  uint32_t sample_rate = 0;
  std::optional<uint16_t> bit_depth;
  std::optional<uint32_t> bitrate;
  double duration_sec = 0.0;
  std::optional<float> target_lufs;
  std::optional<double> measured_lufs;
  std::optional<double> estimated_output_lufs;
  std::optional<double> true_peak_dbtp;
  double applied_gain_db = 0.0;
  // The written file's largest sample (dBFS) and how many samples it clipped at full scale.
  std::optional<double> sample_peak_dbfs;
  uint64_t clipped_samples = 0;
  bool limiter = false;
  uint64_t chapters = 0;
  bool chapters_written = false;
  std::optional<std::string> chapters_text;
  std::optional<std::string> report_text_path;
  std::optional<std::string> report_json_path;
};

// The command's answer: compact, keys in declaration order.
std::string export_result_json(const ExportResult& r);
// The report file: one key per line, two spaces of indentation, no line break at the end.
std::string export_result_pretty_json(const ExportResult& r);

// "WAV", "FLAC", "M4A" or "AAC" for a format in any case; "format not supported: {}" else.
Result<std::string> export_format(std::string_view format);

// ---- The job ----

// What a job tells and asks its caller: progress messages and the cancellation test.
struct JobHooks {
  std::function<void(float progress, std::string_view stage)> progress;
  std::function<bool()> cancelled;
};

// A graph ready for an offline render at `rate` and the hooks the rest of the job reports
// through. When some source must first be converted to `rate`, the conversion fills the first
// `kConvertShare` points of the progress under the stage "convert", and `hooks` maps the job's
// own 0..100 onto the points after it; otherwise `graph` is null (render the given one) and
// `hooks` reports as the caller's.
inline constexpr float kConvertShare = 20.0f;
struct RenderAtRate {
  std::unique_ptr<engine::EngineGraph> graph;
  JobHooks hooks;
};
Result<RenderAtRate> prepare_render_at_rate(const engine::EngineGraph& graph, uint32_t rate,
                                            const JobHooks& hooks, size_t threads);

// The graph the engine plays now (a counted reference, taken without waiting on the audio
// thread); none before the first edit graph.
inline engine::GraphPtr load_engine_session(const engine::EngineShared& engine) {
  return engine.load_graph();
}

// Renders, measures, limits or masters and writes one export; `threads` caps the threads of the
// offline render (0: every core). The request was checked by the command.
Result<ExportResult> run_export_job(const ExportRequest& req, const engine::EngineGraph& graph,
                                    float master_gain, const JobHooks& hooks, size_t threads = 0);

// Tests: the headroom left for the AAC encoder under the limiter, in dB (none: the measured
// figure for the bit rate).
void set_encoder_headroom_for_testing(std::optional<double> db);

// The mastering chain of a mastered export: processes interleaved samples in place toward a
// loudness target under a true-peak ceiling, reporting progress points from 0 to 100, and
// answers the integrated loudness before processing and the loudness and true peak of the result
// as the meter reads them, or "cancelled". `top_hz` is the top of the band the file will keep
// (an AAC encoder's cut-off; 0 for all): the loudness is aimed at that band. The mastering
// module installs it; until then a mastered export answers "mastering chain not available".
struct ChainFigures {
  float lufs_before = -70.0f;
  double lufs_after = -70.0;
  double true_peak_after = -70.0;  // dBTP
};
using MasterChain = std::function<Result<ChainFigures>(
    std::span<float> samples, uint32_t channels, uint32_t rate, float target_lufs,
    float ceiling_dbtp, float strength, float top_hz, const std::function<void(float)>& progress,
    const std::function<bool()>& cancelled)>;
void install_master_chain(MasterChain chain);

// ---- Chapters and report ----

struct ChaptersOutcome {
  uint64_t kept = 0;
  bool written = false;
  std::optional<std::string> text;  // the lines, when they could not be written
};

// "HH:MM:SS.mmm" (hours grow past two digits) of an offset in seconds; milliseconds truncated.
std::string chapter_time(double offset_sec);
// The chapter lines of the chapters within [start, end], relative to start, sorted (stable).
std::string chapter_text(std::span<const ChapterDef> chapters, double start, double end,
                         uint64_t* kept = nullptr);
// Writes "<export path>.chapters.txt" when a chapter falls inside the range; a file that cannot
// be written is logged and returned as text.
ChaptersOutcome write_chapters(std::span<const ChapterDef> chapters, double start, double end,
                               const std::string& export_path);

// The report text in the interface language (Swedish or English).
std::string report_text(const ExportResult& r, bool limiter_requested);
// Write "<export path>.report.txt" / ".report.json"; answer the path, or none when the file
// could not be written.
std::optional<std::string> write_report_text(const ExportResult& r, bool limiter_requested);
std::optional<std::string> write_report_json(const ExportResult& r);

// ---- Stems ----

struct StemsRequest {
  std::string dir;
  std::vector<std::string> names;
  std::string base;
  uint16_t bit_depth = 24;
  uint32_t sample_rate = 0;
  std::optional<float> target_lufs;
  std::optional<std::string> job_id;
};

Result<StemsRequest> read_stems_request(const json::Value& v);

// "{base}_{NN}_{name}.wav" with both parts cleaned for a file name (an empty base: "stem").
std::string stem_file(std::string_view base, size_t track_index, std::string_view name);

// Writes one WAV file per track that holds a clip, each track rendered alone through its chain
// and the buses; answers the paths in track order. `threads` caps how many stems render at once
// (0: every core). Stems finished before a failure or cancellation stay.
Result<std::vector<std::string>> export_stems_job(const StemsRequest& req,
                                                  const engine::EngineGraph& graph,
                                                  const JobHooks& hooks, size_t threads = 0);

// ---- Shared checks ----

// "sample rate not supported: {n}" outside 8000..384000 Hz.
Status check_sample_rate(uint32_t rate);

void register_commands(CommandTable& table);

}  // namespace morvane::exporter
