// Reading rules, at every depth: records are JSON objects; keys match exactly and unknown keys
// are ignored; a missing required key fails naming the key; a key with a default takes it only
// when absent (null is no default for numbers, booleans, strings or lists); "X or none" takes
// null or absence as none; numbers accept any JSON number (beyond the 32-bit range: infinity);
// lists must be arrays and the first failing element fails the read.
#include <array>

#include "edit_graph/edit_graph.hpp"

namespace morvane::edit_graph {

namespace {

using json::Fields;
using json::Value;

Error missing(std::string_view key) { return err("missing field `" + std::string(key) + "`"); }

// A list with an empty default.
template <class T, class F>
Result<std::vector<T>> list_or_empty(const Fields& f, std::string_view key, F&& read) {
  std::vector<T> out;
  const Value* v = f.find(key);
  if (!v) return out;
  if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
  out.reserve(v->size());
  for (const Value& e : *v) {
    Result<T> r = read(e);
    if (!r.ok()) return std::move(r).take_error();
    out.push_back(std::move(r.value()));
  }
  return out;
}

template <class T, class F>
Result<std::vector<T>> required_list(const Fields& f, std::string_view key, F&& read) {
  if (!f.find(key)) return missing(key);
  return list_or_empty<T>(f, key, std::forward<F>(read));
}

// "X or none": null or absent is none.
template <class T, class F>
Result<std::optional<T>> optional_record(const Fields& f, std::string_view key, F&& read) {
  const Value* v = f.find(key);
  if (!v || v->is_null()) return std::optional<T>{};
  MV_TRY(T r, read(*v));
  return std::optional<T>(std::move(r));
}

template <class T, class F>
Result<T> required_record(const Fields& f, std::string_view key, F&& read) {
  const Value* v = f.find(key);
  if (!v) return missing(key);
  return read(*v);
}

Result<TimePoint> read_point(const Value& v, const char* name, const char* value_key) {
  MV_TRY(Fields f, Fields::of(v, name));
  TimePoint p;
  MV_TRY(p.t, f.f64("t"));
  MV_TRY(p.v, f.f32(value_key));
  return p;
}
Result<TimePoint> read_track_point(const Value& v) { return read_point(v, "TrackPoint", "v"); }
Result<TimePoint> read_gain_point(const Value& v) { return read_point(v, "GainPoint", "g"); }
Result<TimePoint> read_pan_point(const Value& v) { return read_point(v, "PanPoint", "p"); }

Result<CompressorSettings> read_comp(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "CompDef"));
  CompressorSettings c;
  MV_TRY(c.threshold_db, f.f32("thresholdDb"));
  MV_TRY(c.ratio, f.f32("ratio"));
  MV_TRY(c.attack_ms, f.f32("attackMs"));
  MV_TRY(c.release_ms, f.f32("releaseMs"));
  MV_TRY(c.makeup_db, f.f32("makeupDb"));
  return c;
}

Result<GateSettings> read_gate(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "GateDef"));
  GateSettings g;
  MV_TRY(g.threshold_db, f.f32("thresholdDb"));
  MV_TRY(g.hold_ms, f.f32("holdMs"));
  MV_TRY(g.range_db, f.f32("rangeDb"));
  return g;
}

Result<DeEsserSettings> read_deesser(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "DeEsserDef"));
  DeEsserSettings d;
  MV_TRY(d.freq, f.f32("freq"));
  MV_TRY(d.threshold_db, f.f32("thresholdDb"));
  MV_TRY(d.amount_db, f.f32("amountDb"));
  return d;
}

Result<DelaySettings> read_delay(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "DelayDef"));
  DelaySettings d;
  MV_TRY(d.time_ms, f.f32("timeMs"));
  MV_TRY(d.feedback, f.f32("feedback"));
  MV_TRY(d.mix, f.f32("mix"));
  return d;
}

Result<ReverbSettings> read_reverb(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "ReverbDef"));
  ReverbSettings r;
  MV_TRY(r.roomsize, f.f32("roomsize"));
  MV_TRY(r.damp, f.f32("damp"));
  MV_TRY(r.mix, f.f32("mix"));
  return r;
}

Result<EqBand> read_band(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "EqBandDef"));
  EqBand b;
  MV_TRY(b.freq, f.f32("freq"));
  MV_TRY(b.gain_db, f.f32("gainDb"));
  MV_TRY(b.q, f.f32("q"));
  return b;
}

Result<SendDef> read_send(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "SendDef"));
  SendDef s;
  MV_TRY(s.bus_id, f.text("busId"));
  MV_TRY(s.gain, f.f32("gain"));
  MV_TRY(s.enabled, f.boolean("enabled"));
  return s;
}

Result<FxSpanDef> read_span(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "FxSpanDef"));
  FxSpanDef s;
  MV_TRY(s.kind, f.text("kind"));
  MV_TRY(s.start, f.f64("start"));
  MV_TRY(s.dur, f.f64("dur"));
  MV_TRY(s.amount, f.f32_or("amount", 0.0f));
  MV_TRY(s.unit, f.f64_or("unit", 0.0));
  MV_TRY(s.roll, f.bool_or("roll", false));
  MV_TRY(s.up, f.bool_or("up", false));
  MV_TRY(s.entry, f.bool_or("entry", false));
  MV_TRY(s.clip, f.opt_text("clip"));
  return s;
}

// Clips are the bulk of a graph, so their keys are gathered in one pass over the object and
// then read in declaration order (the same rules and texts as the records read with Fields).
enum ClipKey : size_t {
  kSourceId, kId, kStart, kOff, kDur, kGain, kPan, kMuted, kFadeIn, kFadeOut, kFadeInCurve,
  kFadeOutCurve, kFadeInFamily, kFadeOutFamily, kLoop, kLoopLen, kGainPoints, kPanPoints,
  kEqLowDb, kEqHighDb, kClipKeyCount
};
constexpr std::array<std::string_view, kClipKeyCount> kClipKeys = {
    "sourceId", "id", "start", "off", "dur", "gain", "pan", "muted", "fadeIn", "fadeOut",
    "fadeInCurve", "fadeOutCurve", "fadeInFamily", "fadeOutFamily", "loop", "loopLen",
    "gainPoints", "panPoints", "eqLowDb", "eqHighDb"};

struct ClipSlots {
  std::array<const Value*, kClipKeyCount> at{};

  Result<double> f64(ClipKey k) const {
    if (!at[k]) return missing(kClipKeys[k]);
    return json::to_f64(*at[k]);
  }
  Result<double> f64_or(ClipKey k, double d) const {
    if (!at[k]) return d;
    return json::to_f64(*at[k]);
  }
  Result<float> f32(ClipKey k) const {
    if (!at[k]) return missing(kClipKeys[k]);
    return json::to_f32(*at[k]);
  }
  Result<float> f32_or(ClipKey k, float d) const {
    if (!at[k]) return d;
    return json::to_f32(*at[k]);
  }
  Result<bool> bool_or(ClipKey k, bool d) const {
    if (!at[k]) return d;
    return json::to_bool(*at[k]);
  }
  Result<std::string> text_or(ClipKey k, std::string d) const {
    if (!at[k]) return d;
    return json::to_string(*at[k]);
  }
  template <class F>
  Result<std::vector<TimePoint>> points(ClipKey k, F&& read) const {
    std::vector<TimePoint> out;
    const Value* v = at[k];
    if (!v) return out;
    if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
    out.reserve(v->size());
    for (const Value& e : *v) {
      MV_TRY(TimePoint p, read(e));
      out.push_back(p);
    }
    return out;
  }
};

Result<ClipDef> read_clip(const Value& v) {
  if (!v.is_object()) return err(json::invalid_type(v, "struct ClipDef"));
  ClipSlots f;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    for (size_t k = 0; k < kClipKeyCount; ++k) {
      if (kClipKeys[k].size() == key.size() && kClipKeys[k] == key) {
        f.at[k] = &it.value();
        break;
      }
    }
  }
  ClipDef c;
  if (!f.at[kSourceId]) return missing("sourceId");
  MV_TRY(c.source_id, json::to_string(*f.at[kSourceId]));
  MV_TRY(c.id, f.text_or(kId, ""));
  MV_TRY(c.start, f.f64(kStart));
  MV_TRY(c.off, f.f64(kOff));
  MV_TRY(c.dur, f.f64(kDur));
  MV_TRY(c.gain, f.f32(kGain));
  MV_TRY(c.pan, f.f32_or(kPan, 0.0f));
  MV_TRY(c.muted, f.bool_or(kMuted, false));
  MV_TRY(c.fade_in, f.f64(kFadeIn));
  MV_TRY(c.fade_out, f.f64(kFadeOut));
  MV_TRY(c.fade_in_curve, f.f64_or(kFadeInCurve, 0.0));
  MV_TRY(c.fade_out_curve, f.f64_or(kFadeOutCurve, 0.0));
  MV_TRY(c.fade_in_family, f.text_or(kFadeInFamily, ""));
  MV_TRY(c.fade_out_family, f.text_or(kFadeOutFamily, ""));
  MV_TRY(c.loop, f.bool_or(kLoop, false));
  MV_TRY(c.loop_len, f.f64_or(kLoopLen, 0.0));
  MV_TRY(c.gain_points, f.points(kGainPoints, read_gain_point));
  MV_TRY(c.pan_points, f.points(kPanPoints, read_pan_point));
  MV_TRY(c.eq_low_db, f.f32_or(kEqLowDb, 0.0f));
  MV_TRY(c.eq_high_db, f.f32_or(kEqHighDb, 0.0f));
  return c;
}

Result<TrackDef> read_track(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "TrackDef"));
  TrackDef t;
  MV_TRY(t.vol, f.f32("vol"));
  MV_TRY(t.pan, f.f32("pan"));
  MV_TRY(t.vol_points, list_or_empty<TimePoint>(f, "volPoints", read_track_point));
  MV_TRY(t.pan_points, list_or_empty<TimePoint>(f, "panPoints", read_track_point));
  MV_TRY(t.mute, f.boolean("mute"));
  MV_TRY(t.solo, f.boolean("solo"));
  MV_TRY(t.eq_enabled, f.bool_or("eqEnabled", false));
  MV_TRY(t.high_pass_hz, f.opt_f32("highPassHz"));
  MV_TRY(t.bands, list_or_empty<EqBand>(f, "bands", read_band));
  MV_TRY(t.compressor, optional_record<CompressorSettings>(f, "compressor", read_comp));
  MV_TRY(t.deesser, optional_record<DeEsserSettings>(f, "deesser", read_deesser));
  MV_TRY(t.gate, optional_record<GateSettings>(f, "gate", read_gate));
  MV_TRY(t.delay, optional_record<DelaySettings>(f, "delay", read_delay));
  MV_TRY(t.reverb, optional_record<ReverbSettings>(f, "reverb", read_reverb));
  MV_TRY(t.audio_units, list_or_empty<AudioUnitSpec>(f, "audioUnits", read_audio_unit_spec));
  MV_TRY(t.output_bus_id, f.opt_text("outputBusId"));
  MV_TRY(t.sends, list_or_empty<SendDef>(f, "sends", read_send));
  MV_TRY(t.fx, list_or_empty<FxSpanDef>(f, "fx", read_span));
  MV_TRY(t.clips, required_list<ClipDef>(f, "clips", read_clip));
  return t;
}

Result<BusDef> read_bus(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "BusDef"));
  BusDef b;
  MV_TRY(b.id, f.text("id"));
  MV_TRY(b.vol, f.f32("vol"));
  MV_TRY(b.pan, f.f32("pan"));
  MV_TRY(b.mute, f.boolean("mute"));
  MV_TRY(b.delay, optional_record<DelaySettings>(f, "delay", read_delay));
  MV_TRY(b.reverb, optional_record<ReverbSettings>(f, "reverb", read_reverb));
  return b;
}

Result<MasterDef> read_master(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "MasterDef"));
  MasterDef m;
  MV_TRY(m.compressor, required_record<CompressorSettings>(f, "compressor", read_comp));
  MV_TRY(m.tilt_low_db, f.f32("tiltLowDb"));
  MV_TRY(m.tilt_high_db, f.f32("tiltHighDb"));
  return m;
}

Result<std::string> spec_code(const Value& v) {
  if (!v.is_string()) return err(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::map<std::string, float>> spec_parameters(const Value& v) {
  if (!v.is_object()) return err(json::invalid_type(v, "a map"));
  std::map<std::string, float> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    MV_TRY(float x, json::to_f32(it.value()));
    out.emplace(it.key(), x);
  }
  return out;
}

}  // namespace

Result<AudioUnitSpec> read_audio_unit_spec(const Value& v) {
  AudioUnitSpec s;
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4)
      return err("invalid length " + std::to_string(v.size()) +
                 ", expected struct AudioUnitSpec with 4 elements");
    MV_TRY(s.component_type, spec_code(v[0]));
    MV_TRY(s.component_sub_type, spec_code(v[1]));
    MV_TRY(s.manufacturer, spec_code(v[2]));
    if (v.size() == 4) {
      MV_TRY(s.parameters, spec_parameters(v[3]));
    }
    return s;
  }
  MV_TRY(Fields f, Fields::of(v, "AudioUnitSpec"));
  MV_TRY(s.component_type, f.text("componentType"));
  MV_TRY(s.component_sub_type, f.text("componentSubType"));
  MV_TRY(s.manufacturer, f.text("manufacturer"));
  if (const Value* p = f.find("parameters")) {
    MV_TRY(s.parameters, spec_parameters(*p));
  }
  return s;
}

Result<ProjectDef> read_project_def(const Value& v) {
  MV_TRY(Fields f, Fields::of(v, "ProjectDef"));
  ProjectDef p;
  MV_TRY(p.tracks, required_list<TrackDef>(f, "tracks", read_track));
  MV_TRY(p.buses, list_or_empty<BusDef>(f, "buses", read_bus));
  MV_TRY(p.master, optional_record<MasterDef>(f, "master", read_master));
  return p;
}

}  // namespace morvane::edit_graph
