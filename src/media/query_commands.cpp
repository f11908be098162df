// Commands that look into sources and find or gather media files.
#include "media/query_commands.hpp"

#include <filesystem>

#include "app/json_write.hpp"
#include "app/path_guard.hpp"
#include "media/collect.hpp"
#include "media/decode.hpp"
#include "media/locate.hpp"
#include "media/loudness.hpp"
#include "media/split.hpp"
#include "media/windows.hpp"

namespace morvane::media {
namespace {

// The part of a request shared by the commands that work on a stretch of one source.
struct RangeReq {
  std::string source_id;
  double off = 0;
  double dur = 0;
};

// Reads the fields in a fixed order and stops at the first failure, so that field decides the
// error when several are bad. `type` is the request name handed to json::Fields::of. The range is
// not checked against the source here; off and dur go on as they were read.
Result<RangeReq> read_range(const json::Value& v, const char* type) {
  MV_TRY(auto f, json::Fields::of(v, type));
  RangeReq r;
  MV_TRY(r.source_id, f.text("sourceId"));
  MV_TRY(r.off, f.f64("off"));
  MV_TRY(r.dur, f.f64("dur"));
  return r;
}

// Keeps two failures apart: a missing registry passes on the error of c.state, while an id the
// registry does not know gives "err.sourceNotFound".
Result<SourcePtr> lookup(Call& c, const std::string& id) {
  MV_TRY(auto reg, c.state<SourceRegistry>("sources"));
  SourcePtr s = reg->get_source(id);
  if (!s) return err("err.sourceNotFound");
  return s;
}

// Flattens the map into one object per path: a name found in two places appears twice with the
// same "name", and a name with an empty list of paths does not appear at all.
std::string found_json(const FoundMap& found) {
  json::Writer w;
  w.begin_array();
  for (const auto& [name, paths] : found)
    for (const auto& p : paths) w.begin_object().key("name").string(name).key("path").string(p).end_object();
  w.end_array();
  return w.take();
}

}  // namespace

// Each entry ties a command name and a mode to a handler that answers JSON text. The handlers
// capture nothing, so whatever they need arrives through the Call. They read their arguments
// before they touch a source or a folder, which means a malformed request fails before any work is
// done.
void register_query_commands(CommandTable& t) {
  t.add({"probe_audio", Mode::Job, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           // Comes before the probe, so a path that is refused here never reaches probe_audio.
           MV_TRY_STATUS(validate_audio_path(path));
           MV_TRY(ProbeResult p, probe_audio(path));
           json::Writer w;
           w.begin_object()
               .key("durationSec").f64(p.duration_sec)
               .key("channels").uinteger(p.channels)
               .key("sampleRate").uinteger(p.sample_rate)
               .end_object();
           return w.take();
         }, ""});
  t.add({"split_stereo", Mode::Job, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string id, c.args.text("sourceId"));
           // The registry is fetched here rather than through lookup, because it is needed again
           // to register the two sides.
           MV_TRY(auto reg, c.state<SourceRegistry>("sources"));
           SourcePtr src = reg->get_source(id);
           if (!src) return err("err.sourceNotFound");
           // Only sources with fewer than two channels are refused; one with more than two goes on
           // to split_stereo.
           if (src->channels() < 2) return err("err.notStereo");
           MV_TRY(auto sides, split_stereo(*src));
           // The original is not needed once both sides exist, so it is given up before they are
           // registered.
           drop_source(src);
           // Both must be registered before the answer is built, as it hands out their ids and the
           // caller may use them straight away.
           if (!reg->register_source(sides.first.info.id, sides.first.source) ||
               !reg->register_source(sides.second.info.id, sides.second.source))
             return err(kRegistryUnavailable);
           // The sides carry no label here: the caller tells them apart by position, first and
           // second as split_stereo returned them.
           std::string out = "[";
           write_source_info(out, sides.first.info);
           out += ',';
           write_source_info(out, sides.second.info);
           out += ']';
           return out;
         }, "split task failed: "});
  t.add({"source_peaks_window", Mode::Main, [](Call& c) -> Result<std::string> {
           // The JSON object is flat: `columns` sits beside the range fields, so the same value is
           // read twice under one request name, by read_range and then for `columns`.
           struct Req {
             RangeReq range;
             uint64_t columns = 0;
           };
           MV_TRY(Req req, c.args.record<Req>("req", [](const json::Value& v) -> Result<Req> {
             Req r;
             MV_TRY(r.range, read_range(v, "PeaksWindowReq"));
             MV_TRY(auto f, json::Fields::of(v, "PeaksWindowReq"));
             MV_TRY(r.columns, f.uint("columns", "u64"));
             return r;
           }));
           MV_TRY(SourcePtr src, lookup(c, req.range.source_id));
           // Checked before the window is computed, so that the request cannot set the size of the
           // work and of the answer without limit. An unknown source is reported first, since the
           // lookup comes earlier.
           if (req.columns > kMaxPeakColumns)
             return err("too many columns: " + std::to_string(req.columns) + " (at most " +
                        std::to_string(kMaxPeakColumns) + ")");
           auto pairs = peaks_window(*src, req.range.off, req.range.dur, req.columns);
           // The source is let go before the text is built, so a long answer does not keep it in
           // use. The pairs therefore must not refer to its samples.
           src.reset();
           std::string out;
           // An estimate of 24 characters a pair that saves repeated growth; a longer text still
           // fits, as the string grows by itself.
           out.reserve(pairs.size() * 24);
           out += '[';
           // Builds an array of two-element arrays, with a comma before every pair but the first;
           // no pairs give "[]".
           for (size_t i = 0; i < pairs.size(); ++i) {
             if (i) out += ',';
             out += '[';
             json::json_write_f32_or_null(out, pairs[i].first);
             out += ',';
             json::json_write_f32_or_null(out, pairs[i].second);
             out += ']';
           }
           out += ']';
           return out;
         }});
  t.add({"source_samples_window", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(RangeReq req, c.args.record<RangeReq>("req", [](const json::Value& v) {
             return read_range(v, "SamplesWindowReq");
           }));
           MV_TRY(SourcePtr src, lookup(c, req.source_id));
           SamplesWindow w = samples_window(*src, req.off, req.dur);
           // `w` is still read after this, so it has to hold its samples itself rather than point
           // into the source.
           src.reset();
           json::Writer out;
           out.begin_object().key("first").uinteger(w.first).key("samples").f32_array(w.samples).end_object();
           return out.take();
         }});
  t.add({"clip_peak", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(RangeReq req, c.args.record<RangeReq>("req", [](const json::Value& v) {
             return read_range(v, "ClipPeakReq");
           }));
           MV_TRY(SourcePtr src, lookup(c, req.source_id));
           float peak = clip_peak(*src, req.off, req.dur);
           // The answer is a bare JSON number, not an object.
           return json::f32_text(peak);
         }});
  t.add({"nearest_zero_crossing", Mode::Main, [](Call& c) -> Result<std::string> {
           // This search takes one position and a width, both in seconds, instead of off and dur,
           // so RangeReq does not fit.
           struct Req {
             std::string source_id;
             double sec = 0, window_sec = 0;
           };
           MV_TRY(Req req, c.args.record<Req>("req", [](const json::Value& v) -> Result<Req> {
             MV_TRY(auto f, json::Fields::of(v, "ZeroCrossReq"));
             Req r;
             MV_TRY(r.source_id, f.text("sourceId"));
             MV_TRY(r.sec, f.f64("sec"));
             MV_TRY(r.window_sec, f.f64("windowSec"));
             return r;
           }));
           MV_TRY(SourcePtr src, lookup(c, req.source_id));
           return json::f64_text(nearest_zero_crossing(*src, req.sec, req.window_sec));
         }});
  // No job id, no progress: the range is measured in one piece on the blocking pool.
  t.add({"clip_loudness", Mode::Job, [](Call& c) -> Result<std::string> {
           MV_TRY(RangeReq req, c.args.record<RangeReq>("req", [](const json::Value& v) {
             return read_range(v, "ClipLoudnessReq");
           }));
           MV_TRY(SourcePtr src, lookup(c, req.source_id));
           std::string out;
           // JSON has no way to write infinity or NaN, so this goes through the writer that can
           // put null, unlike the plain number of clip_peak.
           json::json_write_f32_or_null(out, clip_loudness(*src, req.off, req.dur));
           return out;
         }, ""});
  t.add({"locate_sources_in_dirs", Mode::Task, [](Call& c) -> Result<std::string> {
           MV_TRY(auto dirs, c.args.texts("dirs"));
           MV_TRY(auto names, c.args.texts("names"));
           return found_json(scan_dirs_for_names(dirs, names));
         }});
  // The form for a single folder. It fails when the folder is not there, so the caller can tell a
  // wrong folder from one without a match, which gives an empty array.
  t.add({"locate_sources_in_dir", Mode::Task, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string dir, c.args.text("dir"));
           MV_TRY(auto names, c.args.texts("names"));
           MV_TRY_STATUS(validate_absolute_path(dir));
           std::error_code ec;
           // With `ec` given, is_directory does not throw; a path that cannot be examined counts
           // as no folder and is refused too.
           if (!std::filesystem::is_directory(dir, ec)) return err("output directory does not exist");
           return found_json(scan_dirs_for_names({dir}, names));
         }});
  t.add({"collect_project_files", Mode::Task, [](Call& c) -> Result<std::string> {
           struct Req {
             std::string dest_dir;
             std::vector<CollectSource> sources;
           };
           MV_TRY(Req req, c.args.record<Req>("req", [](const json::Value& v) -> Result<Req> {
             MV_TRY(auto f, json::Fields::of(v, "CollectProjectReq"));
             Req r;
             MV_TRY(r.dest_dir, f.text("destDir"));
             MV_TRY(const json::Value* list, f.member("sources"));
             if (!list->is_array()) return err(json::invalid_type(*list, "a sequence"));
             // The whole list is read before collect_project_files is called: one bad element, say
             // the third of five, fails the request while nothing has been collected yet.
             for (const auto& e : *list) {
               MV_TRY(auto sf, json::Fields::of(e, "CollectSourceReq"));
               CollectSource s;
               MV_TRY(s.source_id, sf.text("sourceId"));
               MV_TRY(s.path, sf.text("path"));
               r.sources.push_back(std::move(s));
             }
             return r;
           }));
           MV_TRY(auto files, collect_project_files(req.dest_dir, req.sources));
           json::Writer w;
           w.begin_array();
           // Each entry repeats the source id, so the caller can match files to sources without
           // relying on their order.
           for (const auto& f : files)
             w.begin_object()
                 .key("sourceId").string(f.source_id)
                 .key("path").string(f.path)
                 .key("relativePath").string(f.relative_path)
                 .end_object();
           w.end_array();
           return w.take();
         }});
}

}  // namespace morvane::media
