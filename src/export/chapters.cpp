// The chapter side file and the export report.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "app/folders.hpp"
#include "app/language.hpp"
#include "export/export.hpp"
#include "export/writers.hpp"

namespace morvane::exporter {

std::string chapter_time(double offset_sec) {
  const double ms_f = offset_sec * 1000.0;
  // Truncated to whole milliseconds; negative and non-finite offsets read as 0.
  const uint64_t ms = ms_f > 0.0 && ms_f < 1.8e19 ? static_cast<uint64_t>(ms_f) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%03" PRIu64,
                ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
  return buf;
}

std::string chapter_text(std::span<const ChapterDef> chapters, double start, double end,
                         uint64_t* kept) {
  struct Kept {
    double offset;
    const std::string* name;
  };
  std::vector<Kept> list;
  for (const ChapterDef& c : chapters)
    if (start <= c.t && c.t <= end) list.push_back({std::max(c.t - start, 0.0), &c.name});
  std::stable_sort(list.begin(), list.end(),
                   [](const Kept& a, const Kept& b) { return a.offset < b.offset; });
  if (kept) *kept = list.size();
  std::string text;
  for (const Kept& k : list) {
    text += chapter_time(k.offset);
    text += ' ';
    // One chapter per line: line breaks inside a name become spaces.
    for (char ch : *k.name) text += ch == '\n' || ch == '\r' ? ' ' : ch;
    text += '\n';
  }
  return text;
}

ChaptersOutcome write_chapters(std::span<const ChapterDef> chapters, double start, double end,
                               const std::string& export_path) {
  ChaptersOutcome out;
  std::string text = chapter_text(chapters, start, end, &out.kept);
  if (out.kept == 0) return out;
  Status s = write_file_atomically(export_path + ".chapters.txt", text);
  if (s.ok()) {
    out.written = true;
    return out;
  }
  std::fprintf(stderr, "[morvane] chapters sidecar not written: %s\n", s.error().c_str());
  out.text = std::move(text);
  return out;
}

namespace {

// Each text follows the interface language on its own.
const char* pick(const char* sv, const char* en) {
  return use_swedish() ? sv : en;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

namespace {
// "+5.4" / "-0.7": one decimal, the sign always shown.
std::string signed_db(double db) {
  const std::string v = fixed(db, 1);
  return v[0] == '-' ? v : "+" + v;
}
// 12304 as "12,304" (English) or "12 304" (Swedish).
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  const std::string sep = pick(" ", ",");
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += sep;
    out += digits[i];
  }
  return out;
}
}  // namespace

std::string report_text(const ExportResult& r, bool limiter_requested) {
  std::string t =
      std::string(kProductName) + " \u00b7 " + pick("Exportrapport", "Export report") + "\n\n";
  auto line = [&](const char* sv, const char* en, const std::string& value) {
    t += pick(sv, en);
    t += ": ";
    t += value;
    t += '\n';
  };
  line("Fil", "File", r.path);
  line("Format", "Format", r.format);
  line("Längd", "Duration", fixed(r.duration_sec, 2) + " s");
  line("Samplingsfrekvens", "Sample rate", std::to_string(r.sample_rate) + " Hz");
  line("Mål", "Target", r.target_lufs ? fixed(*r.target_lufs, 1) + " LUFS" : pick("inget", "none"));
  const auto known = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  line("Beräknad loudness", "Estimated loudness",
       known(r.estimated_output_lufs) ? fixed(*r.estimated_output_lufs, 2) + " LUFS"
                                      : pick("okänt", "unknown"));
  line("True peak", "True peak",
       known(r.true_peak_dbtp) ? fixed(*r.true_peak_dbtp, 2) + " dBTP" : pick("okänt", "unknown"));
  line("Tillagd förstärkning", "Applied gain", fixed(r.applied_gain_db, 2) + " dB");
  line("Limiter", "Limiter", limiter_requested ? pick("på", "on") : pick("av", "off"));
  line("Kapitel", "Chapters", std::to_string(r.chapters));
  // What the written file's levels break: clipped samples, or a passed ceiling that the
  // limiter or the loudness target promised.
  if (r.clipped_samples > 0) {
    const std::string peak = r.sample_peak_dbfs ? signed_db(*r.sample_peak_dbfs) : "?";
    t += pick("Varning", "Warning");
    t += ": " + grouped(r.clipped_samples) +
         pick(" sampel klipptes, topp ", " samples clipped, peak ") + peak +
         pick(" dBFS: exportera som 32-bitars flyttal eller slå på limitern",
              " dBFS: export as 32-bit float or turn on the limiter") +
         "\n";
  } else if ((limiter_requested || r.target_lufs) && known(r.true_peak_dbtp) &&
             std::round(*r.true_peak_dbtp * 10.0) > -10.0) {
    t += pick("Varning", "Warning");
    t += ": True peak " + signed_db(*r.true_peak_dbtp) +
         pick(" dBTP, över taket på -1", " dBTP, over the -1 ceiling") + "\n";
  }
  return t;
}

std::optional<std::string> write_report_text(const ExportResult& r, bool limiter_requested) {
  const std::string path = r.path + ".report.txt";
  if (!write_file_atomically(path, report_text(r, limiter_requested)).ok()) return std::nullopt;
  return path;
}

std::optional<std::string> write_report_json(const ExportResult& r) {
  ExportResult inside = r;
  inside.report_json_path.reset();  // the file's own path is known only once it is written
  const std::string path = r.path + ".report.json";
  if (!write_file_atomically(path, export_result_pretty_json(inside)).ok()) return std::nullopt;
  return path;
}

}  // namespace morvane::exporter
