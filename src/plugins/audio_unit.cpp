/*
 * Turns component codes and the graph's AudioUnitSpec into hosted effect instances, lists
 * installed effects and their parameters, and runs inserts over interleaved stereo audio. Codes
 * are parsed, the component is looked up, checked and instantiated, and the insert is then
 * configured, initialised and given its parameters. During rendering, each chunk is split into
 * channel buffers that the unit pulls through the input callback, using a context shared by
 * pointer. A failed render sets `bypassed` and leaves a status behind an atomic flag, which a
 * later call turns into a log line. Parameter changes can be checked first with
 * `accept_audio_unit_parameters` and then set from the audio thread.
 */
#include "plugins/audio_unit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/json_read.hpp"
#include "app/json_write.hpp"

namespace morvane::plugins {
namespace {

bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// Only A-Z is folded; bytes of multi-byte UTF-8 characters pass through unchanged. The listing
// uses this for its sort keys, so the order does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<uint8_t>(in[i]);
    // The lead byte gives the sequence length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x82 matches no pattern and gets length 0, which marks it invalid.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The bounds test has to come before the loop below, which reads up to `len - 1` bytes past
    // `i`.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<uint8_t>(in[i + k]) >> 6) == 2;
    // Lead bytes 0xC0 and 0xC1 could only encode ASCII in an overlong two-byte form, so they are
    // refused.
    if (ok && len == 2) ok = b >= 0xC2;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped after a failure, so a valid character directly behind a broken
      // one is still found. A text ending in the cut-off pair E2 82 therefore yields two
      // replacement characters, one per byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Rust-style display of an f32: integral values without ".0".
std::string value_text(float v) {
  // NaN and the infinities are answered here, before the number formatter is called. Refusal
  // messages rely on this, since a non-finite value is one of the reasons for a refusal.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = json::f32_text(v);
  // "3.0" becomes "3" and "0.5" stays as it is. Text with an exponent is left alone.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0 && s.find('e') == std::string::npos)
    s.resize(s.size() - 2);
  return s;
}

const char* unit_text(ParamUnit u) {
  switch (u) {
    case ParamUnit::Boolean: return "bool";
    case ParamUnit::Percent: return "%";
    case ParamUnit::Seconds: return "s";
    case ParamUnit::SampleFrames: return "samples";
    case ParamUnit::Phase: return "°";
    case ParamUnit::Rate: return "rate";
    case ParamUnit::Hertz: return "Hz";
    case ParamUnit::Cents: return "cent";
    case ParamUnit::RelativeSemiTones: return "st";
    case ParamUnit::Decibels: return "dB";
    case ParamUnit::LinearGain: return "gain";
    case ParamUnit::Degrees: return "°";
    case ParamUnit::Pan: return "pan";
    case ParamUnit::BPM: return "BPM";
    case ParamUnit::Beats: return "beats";
    case ParamUnit::Milliseconds: return "ms";
    case ParamUnit::Ratio: return "ratio";
    default: return "";
  }
}

// A parameter key: an unsigned 32-bit decimal number with an optional leading "+".
std::optional<uint32_t> parameter_id(std::string_view key) {
  // `from_chars` accepts no plus sign itself, so one is removed here; "+7" gives 7, while "++7"
  // still fails.
  if (!key.empty() && key[0] == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint32_t id = 0;
  auto r = std::from_chars(key.data(), key.data() + key.size(), id, 10);
  // The whole key must be consumed, so "7a" is refused, and "4294967296" is refused because it
  // overflows 32 bits.
  if (r.ec != std::errc() || r.ptr != key.data() + key.size()) return std::nullopt;
  return id;
}

// Describes the stream used on both sides of an insert. The channels are non-interleaved, so the
// packet and frame sizes count one channel's 4-byte float rather than the 8 bytes of a stereo
// pair.
StreamFormat insert_format(float rate) {
  StreamFormat f;
  f.sample_rate = rate;
  f.format_id = kFormatLinearPCM;
  f.format_flags = kFormatFlagIsFloat | kFormatFlagIsPacked | kFormatFlagIsNonInterleaved;
  f.bytes_per_packet = 4;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 4;
  f.channels_per_frame = 2;
  f.bits_per_channel = 32;
  return f;
}

// Converts the unit's reported seconds to frames at the insert's rate; a failed query counts as no
// latency. It is called again after parameter changes because a unit's delay can depend on its
// settings.
void read_latency(AudioUnitInsert& ins) {
  double sec = 0;
  if (ins.unit->latency(&sec) != kNoErr) sec = 0;
  ins.latency = latency_frames(sec, ins.sample_rate);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Codes and texts

Result<uint32_t> parse_four_char_code(std::string_view text) {
  auto four_ascii = [&] {
    return err("component code must be four ASCII characters: " + std::string(text));
  };
  if (text.size() < 2) return four_ascii();
  // The prefix is tested before the four-character length, so "0x1F" is read as the number 31 and
  // not as four characters. A bare "0x" ends in the "invalid component code" error.
  if (text.substr(0, 2) == "0x") {
    std::string_view hex = text.substr(2);
    if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
    uint32_t v = 0;
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (hex.empty() || r.ec != std::errc() || r.ptr != hex.data() + hex.size())
      return err("invalid component code " + std::string(text));
    return v;
  }
  if (text.size() != 4) return four_ascii();
  uint32_t code = 0;
  // The first character lands in the highest byte. The cast to an unsigned byte keeps a negative
  // `char` from sign-extending over the bytes already collected.
  for (char c : text) code = (code << 8) | static_cast<uint8_t>(c);
  return code;
}

std::string four_char_code_text(uint32_t code) {
  // Bytes are taken from the highest down, the reverse of the parser's packing, so 0x61756678
  // reads "aufx". One unprintable byte is enough to switch the whole code to hexadecimal.
  uint8_t b[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  if (std::all_of(b, b + 4, printable)) return std::string(reinterpret_cast<char*>(b), 4);
  // Two characters for "0x", eight digits and the terminator make exactly 11.
  char buf[11];
  std::snprintf(buf, sizeof buf, "0x%08x", code);
  return buf;
}

std::string audio_unit_error(std::string_view phrase, OSStatus status) {
  // Status values are often four-character codes, so the bits are viewed as unsigned and tested as
  // text. 560226676 is 0x21646174 and prints as '!dat' (560226676), whereas -50 is 0xFFFFFFCE and
  // prints as a plain number.
  auto u = static_cast<uint32_t>(status);
  uint8_t b[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
  std::string out(phrase);
  out += " failed: ";
  if (std::all_of(b, b + 4, printable)) {
    out += '\'';
    out.append(reinterpret_cast<char*>(b), 4);
    out += "' (" + std::to_string(status) + ")";
  } else {
    out += std::to_string(status);
  }
  return out;
}

uint32_t latency_frames(double seconds, float sample_rate) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // The cap applies to seconds before scaling: 0.01 s at 48000 Hz gives 480 frames, and 60 s gives
  // the 480000 frames of the 10 s limit.
  double frames = std::round(std::min(seconds, kMaxLatencySeconds) * double(sample_rate));
  // Written as a negated comparison so that a NaN, which a NaN sample rate would produce, also
  // ends up as 0.
  if (!(frames > 0)) return 0;
  // Converting a double beyond the 32-bit range to an integer is undefined, so the value is
  // clamped first.
  return static_cast<uint32_t>(std::min(frames, 4294967295.0));
}

// ---------------------------------------------------------------------------------------------
// The AudioUnitSpec record

Result<AudioUnitSpec> read_audio_unit_spec(const nlohmann::json& v) {
  constexpr std::string_view kExpected = "struct AudioUnitSpec";
  // Shared by the object and array forms, so both refuse a non-object or a non-numeric value in
  // the same way. Keys are stored unchecked; whether a key is a usable id is decided when the
  // values are applied or accepted.
  auto read_params = [](const json::Value& p) -> Result<std::map<std::string, float>> {
    if (!p.is_object()) return err(json::invalid_type(p, "a map"));
    std::map<std::string, float> out;
    for (auto it = p.begin(); it != p.end(); ++it) {
      MV_TRY(float f, json::to_f32(it.value()));
      out[it.key()] = f;
    }
    return out;
  };
  // The three codes are only read as text here. A malformed code passes this reader and is
  // reported by `instantiate_audio_unit`.
  AudioUnitSpec spec;
  if (v.is_object()) {
    MV_TRY(json::Fields f, json::Fields::of(v, "AudioUnitSpec"));
    MV_TRY(spec.component_type, f.text("componentType"));
    MV_TRY(spec.component_sub_type, f.text("componentSubType"));
    MV_TRY(spec.manufacturer, f.text("manufacturer"));
    if (const json::Value* p = f.find("parameters")) {
      MV_TRY(spec.parameters, read_params(*p));
    }
    return spec;
  }
  if (v.is_array()) {
    size_t n = v.size();
    auto length_error = [&] {
      return err("invalid length " + std::to_string(n) + ", expected " + std::string(kExpected) +
                 " with 4 elements");
    };
    // Three elements are enough because the parameters are optional, although the message names 4
    // as the expected length. The bounds also guard the fixed indexing below.
    if (n < 3 || n > 4) return length_error();
    MV_TRY(spec.component_type, json::to_string(v[0]));
    MV_TRY(spec.component_sub_type, json::to_string(v[1]));
    MV_TRY(spec.manufacturer, json::to_string(v[2]));
    if (n == 4) {
      MV_TRY(spec.parameters, read_params(v[3]));
    }
    return spec;
  }
  return err(json::invalid_type(v, kExpected));
}

// ---------------------------------------------------------------------------------------------
// Finding and instantiating

Result<std::unique_ptr<AudioUnit>> instantiate_audio_unit(const AudioUnitSpec& spec) {
  // All three codes are parsed before the lookup, so a spelling error is reported as such and not
  // as a unit that is not installed.
  MV_TRY(uint32_t type, parse_four_char_code(spec.component_type));
  MV_TRY(uint32_t subtype, parse_four_char_code(spec.component_sub_type));
  MV_TRY(uint32_t manufacturer, parse_four_char_code(spec.manufacturer));
  const Component* c = find_next_component(nullptr, {type, subtype, manufacturer, 0, 0});
  if (!c)
    return err("Audio Unit not installed (" + spec.component_type + ":" + spec.component_sub_type +
               ":" + spec.manufacturer + ")");
  // The search description holds only the requested codes. The component's own description is
  // fetched because the hosting checks below need its flags.
  ComponentDescription d;
  if (OSStatus st = c->description(&d); st != kNoErr)
    return err(audio_unit_error("read Audio Unit description", st));
  if ((d.flags & kFlagRequiresAsyncInstantiation) ||
      ((d.flags & kFlagIsV3) && !(d.flags & kFlagCanLoadInProcess)))
    return err("Audio Unit requires asynchronous AUv3 hosting");
  if (auto reason = c->unsupported_reason()) return err(*reason);
  std::unique_ptr<AudioUnit> unit;
  OSStatus st = c->instantiate(&unit);
  // A success status with an empty pointer is treated as a failure too, so callers can use the
  // returned unit without a null check.
  if (st != kNoErr || !unit) return err(audio_unit_error("instantiate Audio Unit", st));
  return unit;
}

// ---------------------------------------------------------------------------------------------
// Listing

std::vector<AudioUnitInfo> list_audio_units() {
  std::vector<AudioUnitInfo> out;
  for (uint32_t type : {kTypeEffect, kTypeMusicEffect}) {
    const Component* c = nullptr;
    ComponentDescription query{type, 0, 0, 0, 0};
    // The search resumes from the component it last returned. Because `c` advances in the
    // condition, the `continue` below skips an unreadable component without looping on it.
    while ((c = find_next_component(c, query))) {
      ComponentDescription d;
      if (c->description(&d) != kNoErr) continue;
      std::string full;
      if (c->copy_name(&full) != kNoErr || full.empty()) full = "Audio Unit";
      AudioUnitInfo info;
      // Names of the form "Vendor: Reverb" are split at the first colon into "Vendor" and
      // "Reverb"; later colons stay in the name. Without a colon the manufacturer code stands in
      // for the vendor.
      if (auto colon = full.find(':'); colon != std::string::npos) {
        info.vendor = trim(std::string_view(full).substr(0, colon));
        info.name = trim(std::string_view(full).substr(colon + 1));
      } else {
        info.vendor = four_char_code_text(d.manufacturer);
        info.name = full;
      }
      // The version packs major into the upper 16 bits and minor and patch into one byte each:
      // 0x00010203 becomes "1.2.3". An unreadable version shows as "0.0.0".
      uint32_t version = 0;
      if (c->version(&version) != kNoErr) version = 0;
      info.version = std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 255) +
                     "." + std::to_string(version & 255);
      info.componentType = four_char_code_text(d.type);
      info.componentSubType = four_char_code_text(d.subtype);
      info.manufacturer = four_char_code_text(d.manufacturer);
      info.format = c->format();
      info.isV3 = d.flags & kFlagIsV3;
      info.sandboxSafe = d.flags & kFlagSandboxSafe;
      info.requiresAsyncInstantiation = d.flags & kFlagRequiresAsyncInstantiation;
      info.canLoadInProcess = d.flags & kFlagCanLoadInProcess;
      // Repeats the refusal conditions of `instantiate_audio_unit`. The two must change together,
      // or the listing will offer units that cannot be created.
      info.hostable = !info.requiresAsyncInstantiation && !(info.isV3 && !info.canLoadInProcess) &&
                      !c->unsupported_reason();
      out.push_back(std::move(info));
    }
  }
  // The sort is stable, so entries with equal vendor and name keep the order they were found in,
  // with type `kTypeEffect` ahead of `kTypeMusicEffect`.
  std::stable_sort(out.begin(), out.end(), [](const AudioUnitInfo& a, const AudioUnitInfo& b) {
    std::string va = lower(a.vendor), vb = lower(b.vendor);
    if (va != vb) return va < vb;
    return lower(a.name) < lower(b.name);
  });
  return out;
}

std::string audio_unit_infos_json(const std::vector<AudioUnitInfo>& infos) {
  json::Writer w;
  w.begin_array();
  for (const auto& i : infos) {
    w.begin_object();
    w.key("name").string(i.name);
    w.key("vendor").string(i.vendor);
    w.key("componentType").string(i.componentType);
    w.key("componentSubType").string(i.componentSubType);
    w.key("manufacturer").string(i.manufacturer);
    w.key("version").string(i.version);
    w.key("format").string(i.format);
    w.key("isV3").boolean(i.isV3);
    w.key("sandboxSafe").boolean(i.sandboxSafe);
    w.key("requiresAsyncInstantiation").boolean(i.requiresAsyncInstantiation);
    w.key("canLoadInProcess").boolean(i.canLoadInProcess);
    w.key("hostable").boolean(i.hostable);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Parameter listing

Result<std::vector<AudioUnitParameterEntry>> audio_unit_parameters(const AudioUnitSpec& spec) {
  // The instance is local and never initialised here; it is disposed on every return path, so
  // listing does not touch an insert that is playing.
  MV_TRY(std::unique_ptr<AudioUnit> unit, instantiate_audio_unit(spec));
  uint32_t bytes = 0;
  if (OSStatus st = unit->parameter_list_size(&bytes); st != kNoErr)
    return err(audio_unit_error("read Audio Unit parameter list", st));
  std::vector<AudioUnitParameterEntry> out;
  // The unit reports its list size in bytes, and each id takes 4: 12 bytes mean three parameters.
  uint32_t count = bytes / 4;
  if (count == 0) return out;
  std::vector<uint32_t> ids(count);
  if (OSStatus st = unit->parameter_list(ids.data(), count); st != kNoErr)
    return err(audio_unit_error("load Audio Unit parameters", st));
  for (uint32_t id : ids) {
    ParameterInfo info;
    // A parameter that cannot be described is left out rather than failing the whole list, so the
    // result may be shorter than `count`.
    if (unit->parameter_info(id, &info) != kNoErr) continue;
    AudioUnitParameterEntry e;
    e.id = id;
    // The default stands in as the current value and is replaced only if the unit answers the
    // query below.
    e.value = info.default_value;
    float v = 0;
    if (unit->get_parameter(id, Scope::Global, 0, &v) == kNoErr) e.value = v;
    if ((info.flags & kParamFlagHasCFNameString) && info.cf_name && !info.cf_name->empty()) {
      e.name = *info.cf_name;
    } else {
      // The fixed-size name may fill its array with no terminator, so the length search is
      // bounded. Its bytes may also be invalid UTF-8, so they are repaired before they reach the
      // JSON writer.
      size_t len = strnlen(info.name, sizeof info.name);
      e.name = trim(utf8_lossy(std::string_view(info.name, len)));
      // A name that is empty after trimming gets a label from the id, for example "Parameter 7".
      if (e.name.empty()) e.name = "Parameter " + std::to_string(id);
    }
    e.unit = unit_text(info.unit);
    e.min = info.min;
    e.max = info.max;
    e.defaultValue = info.default_value;
    e.writable = (info.flags & kParamFlagIsWritable) && !(info.flags & kParamFlagMeterReadOnly);
    e.logarithmic = info.flags & kParamFlagDisplayLogarithmic;
    out.push_back(std::move(e));
  }
  return out;
}

std::string audio_unit_parameters_json(const std::vector<AudioUnitParameterEntry>& entries) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("id").uinteger(e.id);
    w.key("name").string(e.name);
    w.key("unit").string(e.unit);
    w.key("min").f32(e.min);
    w.key("max").f32(e.max);
    w.key("defaultValue").f32(e.defaultValue);
    w.key("value").f32(e.value);
    w.key("writable").boolean(e.writable);
    w.key("logarithmic").boolean(e.logarithmic);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Inserts

OSStatus audio_unit_input_callback(void* ref, uint32_t* /*action_flags*/,
                                   const TimeStamp* /*time*/, uint32_t /*bus*/, uint32_t frames,
                                   BufferList* io) {
  auto* ctx = static_cast<InsertInputContext*>(ref);
  // Refuses to supply input when no chunk is set, when the unit asks for more frames than the
  // chunk holds, or when it offers too few buffers. The context's `left` is null before the first
  // render and after a failed one, so a pull at those times gets `kParamErr`.
  if (!ctx || !io || !ctx->left || ctx->frames < frames || io->count < ctx->channels)
    return kParamErr;
  if (ctx->channels == 0) return kNoErr;
  const float* src[2] = {ctx->left, ctx->right};
  // `src` has two entries, so the loop is limited to two even if the context names more channels.
  for (uint32_t c = 0; c < std::min<uint32_t>(ctx->channels, 2); ++c) {
    AudioBuffer& b = io->buffers[c];
    b.channels = 1;
    b.bytes = frames * 4;
    // A unit that brings its own memory gets a copy. Otherwise it is pointed straight at the
    // insert's input buffer, which avoids a copy and stays valid until the next chunk overwrites
    // it.
    if (b.data) {
      if (src[c]) std::memcpy(b.data, src[c], frames * sizeof(float));
    } else {
      b.data = const_cast<float*>(src[c]);
    }
  }
  return kNoErr;
}

// The unit holds a raw pointer to the context through the input callback, so it must be
// uninitialised and gone before the context is freed.
AudioUnitInsert::~AudioUnitInsert() {
  if (unit) {
    unit->uninitialize();
    unit.reset();
  }
  context.reset();
}

Result<std::unique_ptr<AudioUnitInsert>> create_audio_unit_insert(const AudioUnitSpec& spec,
                                                                  float sample_rate) {
  MV_TRY(std::unique_ptr<AudioUnit> unit, instantiate_audio_unit(spec));
  // Locals are destroyed in reverse order, which would free `context` before `unit`. Every failure
  // after the callback is connected must therefore go through this helper.
  auto fail = [&](std::string_view phrase, OSStatus st) {
    unit.reset();  // dispose before the context goes
    return err(audio_unit_error(phrase, st));
  };
  // The unit is told the largest chunk the renderer will ask for, before it is initialised.
  // `render_audio_unit_insert` must never exceed this size.
  if (OSStatus st = unit->set_maximum_frames_per_slice(kInsertChunkFrames); st != kNoErr)
    return fail("set Audio Unit block size", st);
  StreamFormat fmt = insert_format(sample_rate);
  if (OSStatus st = unit->set_stream_format(Scope::Input, 0, fmt); st != kNoErr)
    return fail("set Audio Unit input stream format", st);
  if (OSStatus st = unit->set_stream_format(Scope::Output, 0, fmt); st != kNoErr)
    return fail("set Audio Unit output stream format", st);
  // The context lives on the heap so that its address stays the same when ownership moves into the
  // insert below; the unit keeps that address for its lifetime.
  auto context = std::make_unique<InsertInputContext>();
  if (OSStatus st = unit->set_input_callback(&audio_unit_input_callback, context.get());
      st != kNoErr)
    return fail("connect Audio Unit input", st);
  if (OSStatus st = unit->initialize(); st != kNoErr) return fail("initialize Audio Unit", st);

  auto ins = std::make_unique<AudioUnitInsert>();
  ins->unit = std::move(unit);
  ins->context = std::move(context);
  ins->sample_rate = sample_rate;
  ins->codes = spec.component_type + ":" + spec.component_sub_type + ":" + spec.manufacturer;
  read_latency(*ins);
  // All buffers get their full size here so that rendering never has to allocate.
  ins->input_left.assign(kInsertChunkFrames, 0.0f);
  ins->input_right.assign(kInsertChunkFrames, 0.0f);
  ins->output_left.assign(kInsertChunkFrames, 0.0f);
  ins->output_right.assign(kInsertChunkFrames, 0.0f);
  apply_audio_unit_parameters(*ins, spec.parameters);
  return ins;
}

std::string bypass_line(const AudioUnitSpec& spec, std::string_view error) {
  return "[morvane] bypassing Audio Unit " + spec.component_type + ":" + spec.component_sub_type +
         ":" + spec.manufacturer + ": " + std::string(error);
}

std::unique_ptr<AudioUnitInsert> create_audio_unit_slot(const AudioUnitSpec& spec,
                                                        float sample_rate) {
  // A failure becomes an empty slot instead of an error. The renderer accepts a null insert and
  // leaves the audio unchanged, so the track plays on without the effect.
  auto r = create_audio_unit_insert(spec, sample_rate);
  if (r.ok()) return std::move(r).value();
  std::fprintf(stderr, "%s\n", bypass_line(spec, r.error()).c_str());
  return nullptr;
}

void apply_audio_unit_parameters(AudioUnitInsert& insert,
                                 const std::map<std::string, float>& parameters) {
  if (insert.bypassed || !insert.unit) return;
  for (const auto& [key, value] : parameters) {
    // The map is in byte order of the key, so "+5" comes before "5"; if both are present, "5" is
    // set last and its value stands.
    auto id = parameter_id(key);
    if (!id) continue;
    OSStatus st = insert.unit->set_parameter(*id, Scope::Global, 0, value, 0);
    if (st != kNoErr)
      std::fprintf(stderr, "[morvane] Audio Unit parameter %u rejected value %s: %d\n", *id,
                   value_text(value).c_str(), static_cast<int>(st));
  }
  read_latency(insert);
}

std::vector<std::pair<uint32_t, float>> accept_audio_unit_parameters(
    AudioUnitInsert& insert, const std::map<std::string, float>& parameters) {
  std::vector<std::pair<uint32_t, float>> out;
  if (insert.bypassed || !insert.unit) return out;
  for (const auto& [key, value] : parameters) {
    const auto id = parameter_id(key);
    ParameterInfo info;
    const char* why = nullptr;
    if (!id)
      why = "is not a parameter id";
    else if (insert.unit->parameter_info(*id, &info) != kNoErr ||
             !(info.flags & kParamFlagIsWritable))
      why = "is not a parameter the unit takes";
    else if (!std::isfinite(value))
      why = "has no finite value";
    // Only the first failing test supplies the reason, and its order matters: the id must be known
    // to exist before it can be looked up in the unit.
    if (!why) {
      out.emplace_back(*id, value);
      continue;
    }
    // The lock covers the refused sets, which `log_audio_unit_failure` may be emptying on another
    // thread. `insert().second` is true only for a key not seen before, so repeated updates with
    // the same bad key add no further lines.
    std::lock_guard lk(insert.refused_m);
    if (insert.refused_keys.insert(key).second)
      insert.refused_lines.push_back("[morvane] Audio Unit " + insert.codes + " parameter \"" + key +
                                     "\" " + why + " (value " + value_text(value) +
                                     "); left out");
  }
  return out;
}

void set_accepted_audio_unit_parameters(
    AudioUnitInsert& insert, std::span<const std::pair<uint32_t, float>> values) noexcept {
  if (insert.bypassed || !insert.unit) return;
  // The status is dropped because writing a message is not allowed on the audio thread. The ids
  // and values are expected to come from `accept_audio_unit_parameters`, which has already
  // reported what it left out.
  for (const auto& [id, value] : values)
    (void)insert.unit->set_parameter(id, Scope::Global, 0, value, 0);
  read_latency(insert);
}

void render_audio_unit_insert(AudioUnitInsert* insert, float* data, size_t frames) noexcept {
  if (!insert || insert->bypassed || !insert->unit || frames == 0) return;
  AudioUnitInsert& ins = *insert;
  size_t done = 0;
  while (done < frames) {
    // Longer blocks are split to respect the configured maximum: 10000 frames are rendered as 8192
    // and then 1808.
    auto n = static_cast<uint32_t>(std::min<size_t>(frames - done, kInsertChunkFrames));
    float* chunk = data + 2 * done;
    // The interleaved samples are separated into the insert's own buffers, because the unit works
    // on one buffer per channel and the callback may lend these buffers to it directly.
    for (uint32_t f = 0; f < n; ++f) {
      ins.input_left[f] = chunk[2 * f];
      ins.input_right[f] = chunk[2 * f + 1];
    }
    // Cleared so that a unit which succeeds without writing gives silence and not the output of
    // the previous chunk.
    std::fill_n(ins.output_left.data(), n, 0.0f);
    std::fill_n(ins.output_right.data(), n, 0.0f);
    *ins.context = {ins.input_left.data(), ins.input_right.data(), n, ins.channels};
    // Carries the running frame position, so consecutive chunks, also across calls, appear to the
    // unit as one continuous stream.
    TimeStamp ts{ins.sample_time, kTimeStampSampleTimeValid};
    // Rebuilt for each chunk because the unit may replace the data pointers with its own memory
    // during rendering.
    BufferList list;
    list.count = 2;
    list.buffers[0] = {1, n * 4, ins.output_left.data()};
    list.buffers[1] = {1, n * 4, ins.output_right.data()};
    uint32_t flags = 0;
    OSStatus st = ins.unit->render(&flags, ts, 0, n, &list);
    // On failure the current chunk and the rest of the block keep their unprocessed input, as
    // output is copied back only after success. Chunks already finished in this call stay
    // processed.
    if (st != kNoErr || !list.buffers[0].data || !list.buffers[1].data) {
      ins.bypassed = true;
      *ins.context = {nullptr, nullptr, 0, ins.channels};
      // The status must be written before the flag is stored with release order; the acquire in
      // `take_audio_unit_failure` then guarantees that the reader sees it.
      ins.failure_status = st;
      ins.failure_pending.store(true, std::memory_order_release);
      return;
    }
    // Read from the list and not from `output_left` and `output_right`, since the unit may have
    // pointed the buffers elsewhere.
    const float* l = list.buffers[0].data;
    const float* r = list.buffers[1].data;
    for (uint32_t f = 0; f < n; ++f) {
      // NaN and infinite samples become silence so they cannot spread into later stages of the
      // mix.
      chunk[2 * f] = std::isfinite(l[f]) ? l[f] : 0.0f;
      chunk[2 * f + 1] = std::isfinite(r[f]) ? r[f] : 0.0f;
    }
    ins.sample_time += n;
    done += n;
  }
}

void reset_audio_unit_insert(AudioUnitInsert& insert) noexcept {
  // A bypassed unit is reset as well, but `bypassed` stays set, so a seek does not bring a failed
  // insert back.
  if (insert.unit) insert.unit->reset(Scope::Global, 0);
  insert.sample_time = 0;
}

void maintain_audio_unit_insert(AudioUnitInsert& insert) {
  if (insert.unit) insert.unit->idle();
}

std::optional<std::string> take_audio_unit_failure(AudioUnitInsert& insert) {
  // The exchange clears the flag as it reads it, so only one caller gets the line even if several
  // ask at once.
  if (!insert.failure_pending.exchange(false, std::memory_order_acquire)) return std::nullopt;
  // `kNoErr` here means the render reported success but left a null output buffer, so there is no
  // status worth printing.
  std::string why = insert.failure_status != kNoErr
                        ? audio_unit_error("render Audio Unit", insert.failure_status)
                        : std::string("render Audio Unit left no output");
  return "[morvane] Audio Unit " + insert.codes + " failed to render and is bypassed: " + why;
}

void log_audio_unit_failure(AudioUnitInsert& insert) {
  if (auto line = take_audio_unit_failure(insert)) std::fprintf(stderr, "%s\n", line->c_str());
  // The pending lines are swapped out under the lock and written after it is released, so slow
  // standard error output does not hold up a thread that is adding refusals.
  std::vector<std::string> refused;
  {
    std::lock_guard lk(insert.refused_m);
    refused.swap(insert.refused_lines);
  }
  for (const std::string& line : refused) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace morvane::plugins
