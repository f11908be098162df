// Reading export and stems requests; writing the export's result.
#include <array>
#include <cctype>
#include <cstdio>

#include "app/json_write.hpp"
#include "app/utf8.hpp"
#include "export/export.hpp"

namespace morvane::exporter {

namespace {

// The order is a contract: `read_export_request` pairs element i of the array form with key i, so
// moving a key silently changes what positional requests mean. The error text there spells out 13
// as well and has to follow the size.
constexpr std::array<const char*, 13> kRequestKeys = {
    "format", "sampleRate", "bitDepth",    "bitrate",    "jobId",    "targetLufs", "limiter",
    "master", "chapters",   "writeReport", "rangeStart", "rangeEnd", "path"};

// A flag that is on only when it is true (absent and null are off).
Result<bool> flag(const json::Fields& f, std::string_view key) {
  const json::Value* v = f.find(key);
  if (!v || v->is_null()) return false;
  return json::to_bool(*v);
}

// Absent and null both succeed with an empty optional, so each caller chooses its own default.
// `max` is the top of the type the caller then casts to, which is what keeps those narrowing casts
// from cutting a value.
Result<std::optional<uint64_t>> opt_uint_max(const json::Fields& f, std::string_view key,
                                             std::string_view type_name, uint64_t max) {
  const json::Value* v = f.find(key);
  if (!v || v->is_null()) return std::optional<uint64_t>{};
  MV_TRY(uint64_t u, json::to_uint(*v, type_name, max));
  return std::optional<uint64_t>(u);
}

// Unlike the optional numbers, an absent rate is an error and null is not taken as absent. Only
// the 32-bit range matters here; the supported range is left to `check_sample_rate`.
Result<uint32_t> sample_rate(const json::Fields& f) {
  const json::Value* v = f.find("sampleRate");
  if (!v) return err("missing field `sampleRate`");
  MV_TRY(uint64_t rate, json::to_uint(*v, "u32", UINT32_MAX));
  return static_cast<uint32_t>(rate);
}

// Absent or null gives an empty list. One malformed chapter fails the whole request, since
// `MV_TRY` returns its error at once and drops the chapters read so far.
Result<std::vector<ChapterDef>> read_chapters(const json::Fields& f) {
  std::vector<ChapterDef> out;
  const json::Value* v = f.find("chapters");
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
  out.reserve(v->size());
  for (const json::Value& item : *v) {
    MV_TRY(json::Fields c, json::Fields::of(item, "ChapterDef"));
    ChapterDef d;
    MV_TRY(d.t, c.f64("t"));
    MV_TRY(d.name, c.text("name"));
    out.push_back(std::move(d));
  }
  return out;
}

// Fields are read in the order of `kRequestKeys`, and the first failure is the one reported when
// several are wrong. Whether the format and rate are supported is not decided here.
Result<ExportRequest> read_object(const json::Value& v) {
  MV_TRY(json::Fields f, json::Fields::of(v, "ExportRequest"));
  ExportRequest r;
  MV_TRY(r.format, f.text("format"));
  MV_TRY(r.sample_rate, sample_rate(f));
  MV_TRY(auto depth, opt_uint_max(f, "bitDepth", "u16", UINT16_MAX));
  // Assigned only when a depth was given, so otherwise the default of `ExportRequest` stays.
  if (depth) r.bit_depth = static_cast<uint16_t>(*depth);
  MV_TRY(auto kbps, opt_uint_max(f, "bitrate", "u32", UINT32_MAX));
  if (kbps) r.bitrate = static_cast<uint32_t>(*kbps);
  MV_TRY(r.job_id, f.opt_text("jobId"));
  MV_TRY(r.target_lufs, f.opt_f32("targetLufs"));
  MV_TRY(r.limiter, flag(f, "limiter"));
  MV_TRY(r.master, flag(f, "master"));
  MV_TRY(r.chapters, read_chapters(f));
  MV_TRY(r.write_report, flag(f, "writeReport"));
  MV_TRY(r.range_start, f.opt_f64("rangeStart"));
  MV_TRY(r.range_end, f.opt_f64("rangeEnd"));
  MV_TRY(r.path, f.text("path"));
  return r;
}

}  // namespace

Result<ExportRequest> read_export_request(const json::Value& v) {
  if (!v.is_array()) return read_object(v);
  // The array form lists every value in declaration order.
  if (v.size() != kRequestKeys.size())
    return err("invalid length " + std::to_string(v.size()) +
               ", expected struct ExportRequest with 13 elements");
  // Rebuilding the array as an object sends both forms through the same checks. A null in an
  // optional place counts as absent: with null at index 3, `bitrate` keeps its default.
  json::Value obj = json::Value::object();
  for (size_t i = 0; i < kRequestKeys.size(); ++i) obj[kRequestKeys[i]] = v[i];
  return read_object(obj);
}

Result<StemsRequest> read_stems_request(const json::Value& v) {
  MV_TRY(json::Fields f, json::Fields::of(v, "StemsRequest"));
  StemsRequest r;
  MV_TRY(r.dir, f.text("dir"));
  MV_TRY(r.names, f.texts("names"));
  MV_TRY(r.base, f.text("base"));
  MV_TRY(auto depth, opt_uint_max(f, "bitDepth", "u16", UINT16_MAX));
  // Stems fall back to 24 bits. A depth such as 20 passes here and is refused only when
  // `open_wav_sink` opens the stem.
  r.bit_depth = depth ? static_cast<uint16_t>(*depth) : 24;
  MV_TRY(r.sample_rate, sample_rate(f));
  MV_TRY(r.target_lufs, f.opt_f32("targetLufs"));
  MV_TRY(r.job_id, f.opt_text("jobId"));
  return r;
}

Result<std::string> export_format(std::string_view format) {
  std::string f(format);
  // `toupper` is undefined for negative values other than EOF, hence the cast for bytes above 127.
  // The caller gets the upper-case form back, so "flac" becomes "FLAC".
  for (char& ch : f) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (f == "WAV" || f == "FLAC" || f == "M4A" || f == "AAC") return f;
  return err("format not supported: " + f);
}

Status check_sample_rate(uint32_t rate) {
  // Both ends are accepted: 8000 and 384000 pass, 7999 fails.
  if (rate < 8000 || rate > 384000)
    return err("sample rate not supported: " + std::to_string(rate));
  return {};
}

namespace {

// The members of a result, key and value text, in their order.
std::vector<std::pair<const char*, std::string>> result_members(const ExportResult& r) {
  // Each value is rendered by a writer of its own into finished JSON text, so the compact and the
  // pretty output share the values and differ only in spacing.
  auto text = [](auto&& write) {
    json::Writer w;
    write(w);
    return w.take();
  };
  auto opt_text = [&](const std::optional<std::string>& s) {
    // A missing text is written as null, which keeps its key in the output. Paths may hold bytes
    // that are not UTF-8, so they are converted first.
    return text([&](json::Writer& w) { s ? w.string(lossy_utf8(*s)) : w.null(); });
  };
  auto opt_uint = [&](auto v) {
    return text([&](json::Writer& w) { v ? w.uinteger(*v) : w.null(); });
  };
  return {
      {"path", text([&](json::Writer& w) { w.string(lossy_utf8(r.path)); })},
      {"format", text([&](json::Writer& w) { w.string(r.format); })},
      {"sampleRate", text([&](json::Writer& w) { w.uinteger(r.sample_rate); })},
      {"bitDepth", opt_uint(r.bit_depth)},
      {"bitrate", opt_uint(r.bitrate)},
      {"durationSec", text([&](json::Writer& w) { w.f64(r.duration_sec); })},
      {"targetLufs", text([&](json::Writer& w) { w.opt_f32(r.target_lufs); })},
      {"measuredLufs", text([&](json::Writer& w) { w.opt_f64(r.measured_lufs); })},
      {"estimatedOutputLufs", text([&](json::Writer& w) { w.opt_f64(r.estimated_output_lufs); })},
      {"truePeakDbtp", text([&](json::Writer& w) { w.opt_f64(r.true_peak_dbtp); })},
      {"appliedGainDb", text([&](json::Writer& w) { w.f64(r.applied_gain_db); })},
      {"limiter", text([&](json::Writer& w) { w.boolean(r.limiter); })},
      {"chapters", text([&](json::Writer& w) { w.uinteger(r.chapters); })},
      {"chaptersWritten", text([&](json::Writer& w) { w.boolean(r.chapters_written); })},
      {"chaptersText", opt_text(r.chapters_text)},
      {"reportTextPath", opt_text(r.report_text_path)},
      {"reportJsonPath", opt_text(r.report_json_path)},
      {"samplePeakDbfs", text([&](json::Writer& w) { w.opt_f64(r.sample_peak_dbfs); })},
      {"clippedSamples", text([&](json::Writer& w) { w.uinteger(r.clipped_samples); })},
  };
}

}  // namespace

std::string export_result_json(const ExportResult& r) {
  std::string out = "{";
  for (const auto& [key, value] : result_members(r)) {
    // With only the opening brace the size is 1, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    json::append_string(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string export_result_pretty_json(const ExportResult& r) {
  std::string out = "{\n";
  // The size test of the compact form would not work here, because the opening text is already two
  // characters long.
  bool first = true;
  for (const auto& [key, value] : result_members(r)) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json::append_string(out, key);
    out += ": ";
    out += value;
  }
  out += "\n}";
  return out;
}

}  // namespace morvane::exporter
