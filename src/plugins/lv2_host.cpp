#include "plugins/lv2_host.hpp"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace morvane::plugins {
namespace {

// ---------------------------------------------------------------------------------------------
// Codes derived from the URI.

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The part of a URI that names its publisher: the host of "scheme://host/...", without a
// leading "www."; for "urn:a:b..." the "a".
std::string uri_authority(std::string_view uri) {
  std::string_view rest = uri;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    rest = rest.substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/#?"));
    if (rest.substr(0, 4) == "www.") rest.remove_prefix(4);
  } else if (auto c = rest.find(':'); c != std::string_view::npos) {
    rest = rest.substr(c + 1);
    rest = rest.substr(0, rest.find(':'));
  }
  return std::string(rest);
}

// ---------------------------------------------------------------------------------------------
// URID map shared by every instance (plug-ins map at instantiation, not while running).

class UridMap {
 public:
  LV2_URID map(const char* uri) {
    std::lock_guard lk(m_);
    auto it = ids_.find(uri);
    if (it != ids_.end()) return it->second;
    uris_.emplace_back(uri);
    LV2_URID id = static_cast<LV2_URID>(uris_.size());
    ids_.emplace(uris_.back(), id);
    return id;
  }
  const char* unmap(LV2_URID id) {
    std::lock_guard lk(m_);
    if (id == 0 || id > uris_.size()) return nullptr;
    return uris_[id - 1].c_str();
  }
  static LV2_URID map_cb(LV2_URID_Map_Handle h, const char* uri) {
    return static_cast<UridMap*>(h)->map(uri);
  }
  static const char* unmap_cb(LV2_URID_Unmap_Handle h, LV2_URID id) {
    return static_cast<UridMap*>(h)->unmap(id);
  }

 private:
  std::mutex m_;
  std::deque<std::string> uris_;  // stable addresses for unmap
  std::unordered_map<std::string, LV2_URID> ids_;
};

// ---------------------------------------------------------------------------------------------
// What we read of a plug-in's data.

enum class PortKind { Audio, Control, Atom, CV, Other };

struct PortData {
  uint32_t index = 0;
  PortKind kind = PortKind::Other;
  bool input = false;
  bool optional = false;
  bool latency = false;
  bool toggled = false;
  bool integer = false;
  bool logarithmic = false;
  bool midi = false;
  bool side_chain = false;  // an audio input that listens for a key, not the signal it changes
  std::string symbol;
  std::string name;
  ParamUnit unit = ParamUnit::Generic;
  float min = 0, max = 1, def = 0;
  uint32_t atom_capacity = 0;
};

struct PluginData {
  bool effect = false;  // audio in and out
  bool takes_midi = false;
  std::string name;
  std::string author;
  uint32_t version = 0;
  std::optional<std::string> unsupported;
  std::vector<PortData> ports;
  // The signal's own audio ports in index order, and the side-chain inputs beside them (fed
  // silence: no track is routed to them).
  std::vector<uint32_t> audio_in, audio_out, side_in;
  int latency_port = -1;
};

class World;
World& world();

class Lv2Component;

// ---------------------------------------------------------------------------------------------

class World {
 public:
  World() {
    w_ = lilv_world_new();
    lilv_world_load_all(w_);
    const LilvPlugins* ps = lilv_world_get_all_plugins(w_);
    LILV_FOREACH(plugins, i, ps) plugins_.push_back(lilv_plugins_get(ps, i));
    n_audio = node(LV2_CORE__AudioPort);
    n_control = node(LV2_CORE__ControlPort);
    n_cv = node(LV2_CORE__CVPort);
    n_atom = node(LV2_ATOM__AtomPort);
    n_input = node(LV2_CORE__InputPort);
    n_output = node(LV2_CORE__OutputPort);
    n_optional = node(LV2_CORE__connectionOptional);
    n_reports_latency = node(LV2_CORE__reportsLatency);
    n_latency = node(LV2_CORE__latency);
    n_designation = node(LV2_CORE__designation);
    n_toggled = node(LV2_CORE__toggled);
    n_integer = node(LV2_CORE__integer);
    n_enumeration = node(LV2_CORE__enumeration);
    n_logarithmic = node(LV2_PORT_PROPS__logarithmic);
    n_unit = node(LV2_UNITS__unit);
    n_unit_symbol = node(LV2_UNITS__symbol);
    n_supports = node(LV2_ATOM__supports);
    n_midi_event = node(LV2_MIDI__MidiEvent);
    n_min_size = node(LV2_RESIZE_PORT__minimumSize);
    n_minor = node(LV2_CORE__minorVersion);
    n_micro = node(LV2_CORE__microVersion);
    n_label = node("http://www.w3.org/2000/01/rdf-schema#label");
    n_is_side_chain = node(LV2_CORE_PREFIX "isSideChain");
    n_group = node(LV2_PORT_GROUPS__group);
    n_side_chain_of = node(LV2_PORT_GROUPS__sideChainOf);
  }
  // The world lives as long as the process: plug-in libraries stay loaded.

  std::mutex mutex;
  LilvWorld* w_ = nullptr;
  std::vector<const LilvPlugin*> plugins_;
  UridMap urids;
  LilvNode *n_audio, *n_control, *n_cv, *n_atom, *n_input, *n_output, *n_optional,
      *n_reports_latency, *n_latency, *n_designation, *n_toggled, *n_integer, *n_enumeration,
      *n_logarithmic, *n_unit, *n_unit_symbol, *n_supports, *n_midi_event, *n_min_size,
      *n_minor, *n_micro, *n_label, *n_is_side_chain, *n_group, *n_side_chain_of;

 private:
  LilvNode* node(const char* uri) { return lilv_new_uri(w_, uri); }
};

World& world() {
  static World* w = new World();  // never destroyed: loaded plug-in code must outlive users
  return *w;
}

bool is_host_feature(std::string_view f) {
  return f == LV2_URID__map || f == LV2_URID__unmap || f == LV2_OPTIONS__options ||
         f == LV2_BUF_SIZE__boundedBlockLength || f == LV2_CORE__hardRTCapable ||
         f == LV2_CORE__inPlaceBroken || f == LV2_CORE__isLive;
}

std::string node_text(const LilvNode* n) {
  return n ? std::string(lilv_node_as_string(n)) : std::string();
}

ParamUnit unit_from_uri(std::string_view u) {
  constexpr std::string_view prefix = LV2_UNITS_PREFIX;
  if (u.substr(0, prefix.size()) != prefix) return ParamUnit::CustomUnit;
  std::string_view s = u.substr(prefix.size());
  if (s == "db") return ParamUnit::Decibels;
  if (s == "hz") return ParamUnit::Hertz;
  if (s == "ms") return ParamUnit::Milliseconds;
  if (s == "s") return ParamUnit::Seconds;
  if (s == "pc") return ParamUnit::Percent;
  if (s == "frame") return ParamUnit::SampleFrames;
  if (s == "beat") return ParamUnit::Beats;
  if (s == "bpm") return ParamUnit::BPM;
  if (s == "degree") return ParamUnit::Degrees;
  if (s == "semitone12TET") return ParamUnit::RelativeSemiTones;
  if (s == "cent") return ParamUnit::Cents;
  if (s == "midiNote") return ParamUnit::MIDINoteNumber;
  if (s == "oct") return ParamUnit::Octaves;
  if (s == "coef") return ParamUnit::Generic;
  return ParamUnit::CustomUnit;
}

// A side-chain input: marked as one, or in a port group that is the side chain of another
// (how LSP's plug-ins declare theirs). Called with the world's lock held.
bool is_side_chain(World& W, const LilvPlugin* p, const LilvPort* port) {
  if (lilv_port_has_property(p, port, W.n_is_side_chain)) return true;
  bool side = false;
  if (LilvNodes* groups = lilv_port_get_value(p, port, W.n_group)) {
    LILV_FOREACH(nodes, i, groups) {
      LilvNodes* of = lilv_world_find_nodes(W.w_, lilv_nodes_get(groups, i), W.n_side_chain_of, nullptr);
      side |= of && lilv_nodes_size(of) > 0;
      lilv_nodes_free(of);
    }
    lilv_nodes_free(groups);
  }
  return side;
}

// Reads a plug-in's ports, names and features. Called with the world's lock held.
PluginData read_plugin(World& W, const LilvPlugin* p) {
  PluginData d;
  if (LilvNode* n = lilv_plugin_get_name(p)) {
    d.name = node_text(n);
    lilv_node_free(n);
  }
  if (LilvNode* n = lilv_plugin_get_author_name(p)) {
    d.author = node_text(n);
    lilv_node_free(n);
  }
  // The vendor is split from the name at the first colon when listed.
  std::replace(d.author.begin(), d.author.end(), ':', ' ');
  uint32_t minor = 0, micro = 0;
  if (LilvNodes* v = lilv_plugin_get_value(p, W.n_minor)) {
    if (lilv_nodes_size(v) > 0 && lilv_node_is_int(lilv_nodes_get_first(v)))
      minor = static_cast<uint32_t>(std::max(0, lilv_node_as_int(lilv_nodes_get_first(v))));
    lilv_nodes_free(v);
  }
  if (LilvNodes* v = lilv_plugin_get_value(p, W.n_micro)) {
    if (lilv_nodes_size(v) > 0 && lilv_node_is_int(lilv_nodes_get_first(v)))
      micro = static_cast<uint32_t>(std::max(0, lilv_node_as_int(lilv_nodes_get_first(v))));
    lilv_nodes_free(v);
  }
  d.version = (std::min(minor, 0xFFFFu) << 8) | std::min(micro, 0xFFu);

  if (LilvNodes* req = lilv_plugin_get_required_features(p)) {
    LILV_FOREACH(nodes, i, req) {
      std::string f = lilv_node_as_uri(lilv_nodes_get(req, i));
      if (!is_host_feature(f) && !d.unsupported)
        d.unsupported = "plug-in needs an unsupported host feature: " + f;
    }
    lilv_nodes_free(req);
  }

  uint32_t n = lilv_plugin_get_num_ports(p);
  for (uint32_t k = 0; k < n; ++k) {
    const LilvPort* port = lilv_plugin_get_port_by_index(p, k);
    PortData pd;
    pd.index = k;
    pd.input = lilv_port_is_a(p, port, W.n_input);
    pd.optional = lilv_port_has_property(p, port, W.n_optional);
    if (lilv_port_is_a(p, port, W.n_audio)) pd.kind = PortKind::Audio;
    else if (lilv_port_is_a(p, port, W.n_control)) pd.kind = PortKind::Control;
    else if (lilv_port_is_a(p, port, W.n_atom)) pd.kind = PortKind::Atom;
    else if (lilv_port_is_a(p, port, W.n_cv)) pd.kind = PortKind::CV;
    pd.symbol = node_text(lilv_port_get_symbol(p, port));
    if (LilvNode* nm = lilv_port_get_name(p, port)) {
      pd.name = node_text(nm);
      lilv_node_free(nm);
    }
    if (pd.kind == PortKind::Control) {
      LilvNode *dflt = nullptr, *mn = nullptr, *mx = nullptr;
      lilv_port_get_range(p, port, &dflt, &mn, &mx);
      pd.toggled = lilv_port_has_property(p, port, W.n_toggled);
      pd.integer = lilv_port_has_property(p, port, W.n_integer) ||
                   lilv_port_has_property(p, port, W.n_enumeration);
      pd.logarithmic = lilv_port_has_property(p, port, W.n_logarithmic);
      pd.min = mn ? lilv_node_as_float(mn) : 0.0f;
      pd.max = mx ? lilv_node_as_float(mx) : (pd.toggled ? 1.0f : std::max(pd.min, 1.0f));
      pd.def = dflt ? lilv_node_as_float(dflt) : pd.min;
      lilv_node_free(dflt);
      lilv_node_free(mn);
      lilv_node_free(mx);
      bool reports = lilv_port_has_property(p, port, W.n_reports_latency);
      if (!reports) {
        if (LilvNodes* des = lilv_port_get_value(p, port, W.n_designation)) {
          LILV_FOREACH(nodes, i, des) reports |= lilv_node_equals(lilv_nodes_get(des, i), W.n_latency);
          lilv_nodes_free(des);
        }
      }
      pd.latency = reports && !pd.input;
      if (pd.toggled) {
        pd.unit = ParamUnit::Boolean;
      } else if (pd.integer) {
        pd.unit = ParamUnit::Indexed;
      } else if (LilvNodes* us = lilv_port_get_value(p, port, W.n_unit)) {
        const LilvNode* u = lilv_nodes_get_first(us);
        if (u && lilv_node_is_uri(u)) {
          pd.unit = unit_from_uri(lilv_node_as_uri(u));
        } else if (u && lilv_node_is_blank(u)) {
          // A unit described in place: known by its symbol or label.
          pd.unit = ParamUnit::CustomUnit;
          LilvNodes* sym = lilv_world_find_nodes(W.w_, u, W.n_unit_symbol, nullptr);
          LilvNodes* lab = lilv_world_find_nodes(W.w_, u, W.n_label, nullptr);
          std::string s = sym && lilv_nodes_size(sym) ? node_text(lilv_nodes_get_first(sym)) : "";
          std::string l = lab && lilv_nodes_size(lab) ? node_text(lilv_nodes_get_first(lab)) : "";
          if (s == "G" || l == "gain") pd.unit = ParamUnit::LinearGain;
          else if (s == "samp" || l == "samples") pd.unit = ParamUnit::SampleFrames;
          else if (s == "dB") pd.unit = ParamUnit::Decibels;
          lilv_nodes_free(sym);
          lilv_nodes_free(lab);
        }
        lilv_nodes_free(us);
      }
    } else if (pd.kind == PortKind::Atom) {
      pd.midi = lilv_port_supports_event(p, port, W.n_midi_event);
      pd.atom_capacity = 16384;
      if (LilvNodes* ms = lilv_port_get_value(p, port, W.n_min_size)) {
        const LilvNode* m = lilv_nodes_get_first(ms);
        if (m && lilv_node_is_int(m))
          pd.atom_capacity = std::max<uint32_t>(pd.atom_capacity,
                                                static_cast<uint32_t>(lilv_node_as_int(m)));
        lilv_nodes_free(ms);
      }
      if (pd.input && pd.midi) d.takes_midi = true;
    } else if (pd.kind == PortKind::Other && !pd.optional && !d.unsupported) {
      d.unsupported = "plug-in has a port of a kind this host does not connect: " + pd.symbol;
    }
    if (pd.kind == PortKind::Audio && pd.input) pd.side_chain = is_side_chain(W, p, port);
    if (pd.kind == PortKind::Audio)
      (pd.side_chain ? d.side_in : pd.input ? d.audio_in : d.audio_out).push_back(k);
    if (pd.latency && d.latency_port < 0) d.latency_port = static_cast<int>(k);
    d.ports.push_back(std::move(pd));
  }
  d.effect = !d.audio_in.empty() && !d.audio_out.empty();
  return d;
}

// ---------------------------------------------------------------------------------------------
// One hosted LV2 instance (two for a mono plug-in, one per side). Side-chain inputs do not
// count as the plug-in's channels: a mono compressor with a side-chain runs per side as well,
// instead of taking the right side as its key and copying the left to both.
//
// Plug-ins run in pieces of at most kLv2BlockFrames, whatever the host's chunk: some assume
// small blocks whatever maxBlockLength says (LSP's overrun internal buffers beyond 4096 frames).
constexpr uint32_t kLv2BlockFrames = 1024;

class Lv2Unit final : public AudioUnit {
 public:
  Lv2Unit(const LilvPlugin* plugin, const PluginData& data) : plugin_(plugin), d_(data) {
    values_.resize(d_.ports.size(), 0.0f);
    for (const auto& p : d_.ports)
      if (p.kind == PortKind::Control) values_[p.index] = p.def;
    replicate_ = d_.audio_in.size() == 1 && d_.audio_out.size() == 1;
  }
  ~Lv2Unit() override {
    uninitialize();
  }

  OSStatus set_maximum_frames_per_slice(uint32_t frames) override {
    if (initialized_) return kErrCannotDoInCurrentContext;
    if (frames == 0) return kParamErr;
    max_frames_ = frames;
    return kNoErr;
  }
  OSStatus set_stream_format(Scope scope, uint32_t element, const StreamFormat& f) override {
    if (initialized_) return kErrCannotDoInCurrentContext;
    if (scope == Scope::Global) return kErrInvalidScope;
    if (element != 0) return kParamErr;
    if (f.format_id != kFormatLinearPCM || !(f.format_flags & kFormatFlagIsFloat) ||
        !(f.format_flags & kFormatFlagIsNonInterleaved) || f.channels_per_frame != 2 ||
        f.bits_per_channel != 32 || !(f.sample_rate > 0))
      return kErrFormatNotSupported;
    rate_ = f.sample_rate;
    return kNoErr;
  }
  OSStatus set_input_callback(InputCallback cb, void* ref) override {
    input_cb_ = cb;
    input_ref_ = ref;
    return kNoErr;
  }

  OSStatus initialize() override {
    if (initialized_) return kNoErr;
    if (!(rate_ > 0)) return kErrFailedInitialization;
    World& W = world();
    map_ = {&W.urids, &UridMap::map_cb};
    unmap_ = {&W.urids, &UridMap::unmap_cb};
    max_len_ = static_cast<int32_t>(std::min(max_frames_, kLv2BlockFrames));
    min_len_ = 0;
    rate_f_ = static_cast<float>(rate_);
    LV2_URID t_int = W.urids.map(LV2_ATOM__Int);
    LV2_URID t_float = W.urids.map(LV2_ATOM__Float);
    options_[0] = {LV2_OPTIONS_INSTANCE, 0, W.urids.map(LV2_BUF_SIZE__maxBlockLength),
                   sizeof(int32_t), t_int, &max_len_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0, W.urids.map(LV2_BUF_SIZE__minBlockLength),
                   sizeof(int32_t), t_int, &min_len_};
    options_[2] = {LV2_OPTIONS_INSTANCE, 0, W.urids.map(LV2_PARAMETERS__sampleRate),
                   sizeof(float), t_float, &rate_f_};
    options_[3] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    f_map_ = {LV2_URID__map, &map_};
    f_unmap_ = {LV2_URID__unmap, &unmap_};
    f_options_ = {LV2_OPTIONS__options, options_};
    f_bounded_ = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    features_[0] = &f_map_;
    features_[1] = &f_unmap_;
    features_[2] = &f_options_;
    features_[3] = &f_bounded_;
    features_[4] = nullptr;
    seq_type_ = W.urids.map(LV2_ATOM__Sequence);
    chunk_type_ = W.urids.map(LV2_ATOM__Chunk);

    silence_.assign(max_frames_, 0.0f);
    scratch_.assign(max_frames_, 0.0f);
    mono_.assign(max_frames_, 0.0f);
    own_out_[0].assign(max_frames_, 0.0f);
    own_out_[1].assign(max_frames_, 0.0f);
    atoms_.clear();
    for (const auto& p : d_.ports)
      if (p.kind == PortKind::Atom)
        atoms_.emplace_back(p.index, std::vector<uint64_t>((p.atom_capacity + 7) / 8));
    active_ = 0;
    muted_ = false;
    if (!make_set(sets_[0])) return kErrFailedInitialization;
    state_[0].store(kSetActive, std::memory_order_release);
    // The standby sets are what seeks switch to; with none ready a seek holds the insert
    // silent until `idle` has made one.
    for (int i = 1; i < kSets; ++i)
      state_[i].store(make_set(sets_[i]) ? kSetReady : kSetNone, std::memory_order_release);
    initialized_ = true;
    // A run of no frames lets plug-ins publish their latency before the first block.
    run(0, silence_.data(), silence_.data(), own_out_[0].data(), own_out_[1].data());
    return kNoErr;
  }

  OSStatus uninitialize() override {
    if (!initialized_) return kNoErr;
    // Freeing the last instance of a plug-in closes its library in the world's list.
    std::lock_guard lk(world().mutex);
    for (int i = 0; i < kSets; ++i) {
      free_set(sets_[i]);
      state_[i].store(kSetNone, std::memory_order_release);
    }
    initialized_ = false;
    return kNoErr;
  }

  // Off the audio thread: replaces the sets that seeks have used up with fresh ones. A stale set
  // is never run again, so it is this thread's alone until it is marked ready.
  void idle() override {
    if (!initialized_) return;
    for (int i = 0; i < kSets; ++i) {
      if (state_[i].load(std::memory_order_acquire) != kSetStale) continue;
      {
        std::lock_guard lk(world().mutex);
        free_set(sets_[i]);
      }
      state_[i].store(make_set(sets_[i]) ? kSetReady : kSetNone, std::memory_order_release);
    }
  }

  OSStatus latency(double* seconds) override {
    if (!seconds) return kParamErr;
    *seconds = 0;
    if (d_.latency_port < 0 || !initialized_ || !(rate_ > 0)) return kNoErr;
    // Plug-ins publish their latency from run(); a run of no frames brings it up to date after
    // parameter changes. A held-silent insert has no set to run (its old one may be freed by
    // now), so it answers what it last published.
    if (controls_changed_ && !muted_)
      run(0, silence_.data(), silence_.data(), own_out_[0].data(), own_out_[1].data());
    *seconds = static_cast<double>(values_[d_.latency_port]) / rate_;
    return kNoErr;
  }

  OSStatus parameter_list_size(uint32_t* bytes) override {
    if (!bytes) return kParamErr;
    *bytes = static_cast<uint32_t>(param_ids().size() * 4);
    return kNoErr;
  }
  OSStatus parameter_list(uint32_t* ids, uint32_t count) override {
    auto list = param_ids();
    if (!ids || count < list.size()) return kParamErr;
    std::copy(list.begin(), list.end(), ids);
    return kNoErr;
  }
  OSStatus parameter_info(uint32_t id, ParameterInfo* info) override {
    const PortData* p = control(id);
    if (!p || p->latency || !info) return kErrInvalidParameter;
    *info = ParameterInfo{};
    std::memcpy(info->name, p->symbol.data(), std::min(p->symbol.size(), sizeof(info->name)));
    if (!p->name.empty()) info->cf_name = p->name;
    info->unit = p->unit;
    info->min = p->min;
    info->max = p->max;
    info->default_value = p->def;
    info->flags = kParamFlagIsReadable | (info->cf_name ? kParamFlagHasCFNameString : 0) |
                  (p->input ? kParamFlagIsWritable : kParamFlagMeterReadOnly) |
                  (p->logarithmic ? kParamFlagDisplayLogarithmic : 0);
    return kNoErr;
  }
  OSStatus get_parameter(uint32_t id, Scope, uint32_t, float* value) override {
    const PortData* p = control(id);
    if (!p || !value) return kErrInvalidParameter;
    *value = values_[id];
    return kNoErr;
  }
  OSStatus set_parameter(uint32_t id, Scope scope, uint32_t, float value, uint32_t) override {
    const PortData* p = control(id);
    if (!p || !p->input) return kErrInvalidParameter;
    if (scope != Scope::Global) return kErrInvalidScope;
    if (!std::isfinite(value)) return kErrInvalidParameter;
    // Plug-ins trust their declared ranges.
    float lo = std::min(p->min, p->max), hi = std::max(p->min, p->max);
    values_[id] = std::clamp(value, lo, hi);
    controls_changed_ = true;
    return kNoErr;
  }

  OSStatus render(uint32_t* action_flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList* io) override {
    if (!initialized_) return kErrUninitialized;
    if (!io || io->count < 2 || bus != 0) return kParamErr;
    if (frames > max_frames_) return kErrTooManyFramesToProcess;
    if (!input_cb_) return kParamErr;
    BufferList in;
    in.count = 2;
    in.buffers[0] = {1, frames * 4, nullptr};
    in.buffers[1] = {1, frames * 4, nullptr};
    uint32_t flags = action_flags ? *action_flags : 0;
    OSStatus st = input_cb_(input_ref_, &flags, &time, 0, frames, &in);
    if (st != kNoErr) return st;
    if (!in.buffers[0].data || !in.buffers[1].data) return kParamErr;
    for (int c = 0; c < 2; ++c)
      if (!io->buffers[c].data) io->buffers[c].data = own_out_[c].data();
    if (muted_ && !switch_to_ready()) {
      // A seek found no fresh set: the old one still holds the tail, so nothing is heard
      // until `idle` has made a new one.
      std::fill_n(io->buffers[0].data, frames, 0.0f);
      std::fill_n(io->buffers[1].data, frames, 0.0f);
      return kNoErr;
    }
    for (uint32_t done = 0; done < frames; done += kLv2BlockFrames) {
      uint32_t n = std::min(frames - done, kLv2BlockFrames);
      run(n, in.buffers[0].data + done, in.buffers[1].data + done, io->buffers[0].data + done,
          io->buffers[1].data + done);
    }
    return kNoErr;
  }

  // Audio thread; never allocates, waits or calls into the plug-in.
  OSStatus reset(Scope, uint32_t) override {
    // LV2 has no reset call, and many plug-ins keep their delay lines through
    // deactivate/activate, which may also allocate. A seek therefore switches to a standby set,
    // fresh instances made off the audio thread; `idle` makes the next ones.
    if (!initialized_) return kNoErr;
    if (!muted_) state_[active_].store(kSetStale, std::memory_order_release);
    muted_ = true;
    switch_to_ready();
    return kNoErr;
  }

 private:
  struct Set {
    LilvInstance* inst[2] = {nullptr, nullptr};
  };
  // One set runs; the others stand by so that seeks in quick succession each find a fresh one.
  static constexpr int kSets = 3;
  static constexpr int kSetNone = 0, kSetReady = 1, kSetActive = 2, kSetStale = 3;

  // Audio thread (or before the first render): runs a ready set from now on.
  bool switch_to_ready() noexcept {
    for (int k = 1; k <= kSets; ++k) {
      int i = (active_ + k) % kSets;
      if (state_[i].load(std::memory_order_acquire) != kSetReady) continue;
      state_[i].store(kSetActive, std::memory_order_release);
      active_ = i;
      muted_ = false;
      return true;
    }
    return false;
  }

  // Instantiates, connects the control ports of and activates one set (two instances for a
  // mono plug-in). Not the audio thread.
  bool make_set(Set& set) {
    int count = replicate_ ? 2 : 1;
    {
      std::lock_guard lk(world().mutex);
      for (int i = 0; i < count; ++i) {
        set.inst[i] = lilv_plugin_instantiate(plugin_, rate_, features_);
        if (!set.inst[i]) {
          for (int j = 0; j < i; ++j) lilv_instance_free(set.inst[j]);
          set.inst[0] = set.inst[1] = nullptr;
          return false;
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      // Control ports of both replicas read the same values; output controls of the second
      // write to a scratch word so the first one's meters and latency stay its own.
      for (const auto& p : d_.ports) {
        if (p.kind == PortKind::Control)
          lilv_instance_connect_port(set.inst[i], p.index,
                                     (i == 0 || p.input) ? &values_[p.index] : &sink_word_);
      }
      lilv_instance_activate(set.inst[i]);
    }
    return true;
  }
  // With the world's lock held.
  static void free_set(Set& set) {
    for (auto*& in : set.inst) {
      if (in) {
        lilv_instance_deactivate(in);
        lilv_instance_free(in);
        in = nullptr;
      }
    }
  }

  std::vector<uint32_t> param_ids() const {
    std::vector<uint32_t> ids;
    for (const auto& p : d_.ports)
      if (p.kind == PortKind::Control && !p.latency) ids.push_back(p.index);
    return ids;
  }
  const PortData* control(uint32_t id) const {
    if (id >= d_.ports.size() || d_.ports[id].kind != PortKind::Control) return nullptr;
    return &d_.ports[id];
  }

  void prepare_atoms() {
    for (auto& [index, buf] : atoms_) {
      auto* atom = reinterpret_cast<LV2_Atom_Sequence*>(buf.data());
      if (d_.ports[index].input) {
        atom->atom.size = sizeof(LV2_Atom_Sequence_Body);
        atom->atom.type = seq_type_;
        atom->body.unit = 0;
        atom->body.pad = 0;
      } else {
        atom->atom.size = static_cast<uint32_t>(buf.size() * 8 - sizeof(LV2_Atom));
        atom->atom.type = chunk_type_;
      }
    }
  }

  // Connects the audio, atom and CV ports for this run and runs the instance(s).
  void run(uint32_t frames, const float* l, const float* r, float* out_l, float* out_r) {
    controls_changed_ = false;
    prepare_atoms();
    if (replicate_) {
      const float* ins[2] = {l, r};
      float* outs[2] = {out_l, out_r};
      for (int i = 0; i < 2; ++i) {
        LilvInstance* in = sets_[active_].inst[i];
        if (i == 1) prepare_atoms();  // the first replica has used up the event buffers
        connect_common(in);
        lilv_instance_connect_port(in, d_.audio_in[0], const_cast<float*>(ins[i]));
        lilv_instance_connect_port(in, d_.audio_out[0], outs[i]);
        lilv_instance_run(in, frames);
      }
      return;
    }
    LilvInstance* in = sets_[active_].inst[0];
    connect_common(in);
    if (d_.audio_in.size() == 1) {
      for (uint32_t f = 0; f < frames; ++f) mono_[f] = 0.5f * (l[f] + r[f]);
      lilv_instance_connect_port(in, d_.audio_in[0], mono_.data());
    } else {
      for (size_t k = 0; k < d_.audio_in.size(); ++k)
        lilv_instance_connect_port(in, d_.audio_in[k],
                                   const_cast<float*>(k == 0 ? l : k == 1 ? r : silence_.data()));
    }
    for (size_t k = 0; k < d_.audio_out.size(); ++k)
      lilv_instance_connect_port(in, d_.audio_out[k],
                                 k == 0 ? out_l : k == 1 ? out_r : scratch_.data());
    lilv_instance_run(in, frames);
    if (d_.audio_out.size() == 1) std::copy(out_l, out_l + frames, out_r);
  }

  void connect_common(LilvInstance* in) {
    for (auto& [index, buf] : atoms_) lilv_instance_connect_port(in, index, buf.data());
    for (uint32_t index : d_.side_in) lilv_instance_connect_port(in, index, silence_.data());
    for (const auto& p : d_.ports) {
      if (p.kind == PortKind::CV)
        lilv_instance_connect_port(in, p.index, p.input ? silence_.data() : scratch_.data());
      else if (p.kind == PortKind::Other)
        lilv_instance_connect_port(in, p.index, nullptr);
    }
  }

  const LilvPlugin* plugin_;
  const PluginData& d_;
  bool replicate_ = false;
  bool initialized_ = false;
  bool controls_changed_ = false;
  uint32_t max_frames_ = 1156;
  double rate_ = 0;
  InputCallback input_cb_ = nullptr;
  void* input_ref_ = nullptr;
  Set sets_[kSets];
  // The set that runs and whether the insert is held silent; the rendering thread's alone.
  int active_ = 0;
  bool muted_ = false;
  std::atomic<int> state_[kSets]{};
  std::vector<float> values_;
  float sink_word_ = 0;
  std::vector<float> silence_, scratch_, mono_, own_out_[2];
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> atoms_;
  LV2_URID seq_type_ = 0, chunk_type_ = 0;
  // Features handed to the instance; they live as long as it does.
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
  int32_t max_len_ = 0, min_len_ = 0;
  float rate_f_ = 0;
  LV2_Options_Option options_[4]{};
  LV2_Feature f_map_{}, f_unmap_{}, f_options_{}, f_bounded_{};
  const LV2_Feature* features_[5]{};
};

// ---------------------------------------------------------------------------------------------

class Lv2Component final : public Component {
 public:
  Lv2Component(const LilvPlugin* p, std::string uri)
      : plugin_(p), uri_(std::move(uri)),
        subtype_(lv2_subtype_code(uri_)), manufacturer_(lv2_manufacturer_code(uri_)) {}

  bool may_match(const ComponentDescription& q) const override {
    return (q.subtype == 0 || q.subtype == subtype_) &&
           (q.manufacturer == 0 || q.manufacturer == manufacturer_);
  }
  OSStatus description(ComponentDescription* out) const override {
    const PluginData& d = data();
    if (!d.effect || !out) return kErrInvalidProperty;
    *out = {d.takes_midi ? kTypeMusicEffect : kTypeEffect, subtype_, manufacturer_,
            kFlagCanLoadInProcess, 0};
    return kNoErr;
  }
  OSStatus copy_name(std::string* out) const override {
    const PluginData& d = data();
    if (!out) return kParamErr;
    *out = d.author.empty() ? d.name : d.author + ": " + d.name;
    return kNoErr;
  }
  OSStatus version(uint32_t* out) const override {
    if (!out) return kParamErr;
    *out = data().version;
    return kNoErr;
  }
  std::optional<std::string> unsupported_reason() const override { return data().unsupported; }
  const char* format() const override { return "lv2"; }
  OSStatus instantiate(std::unique_ptr<AudioUnit>* out) const override {
    const PluginData& d = data();
    if (!out || !d.effect) return kParamErr;
    if (d.unsupported) return kErrFailedInitialization;
    *out = std::make_unique<Lv2Unit>(plugin_, d);
    return kNoErr;
  }

 private:
  const PluginData& data() const {
    std::call_once(once_, [&] {
      World& W = world();
      std::lock_guard lk(W.mutex);
      data_ = read_plugin(W, plugin_);
    });
    return data_;
  }
  const LilvPlugin* plugin_;
  std::string uri_;
  uint32_t subtype_, manufacturer_;
  mutable std::once_flag once_;
  mutable PluginData data_;
};

}  // namespace

uint32_t lv2_subtype_code(std::string_view uri) {
  uint64_t h = fnv1a64(uri);
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    code = (code << 8) | static_cast<uint8_t>(kAlphabet[h % 62]);
    h /= 62;
  }
  return code;
}

uint32_t lv2_manufacturer_code(std::string_view uri) {
  std::string a = uri_authority(uri);
  std::string chars;
  for (unsigned char c : a) {
    if (std::isalnum(c)) chars.push_back(static_cast<char>(chars.empty() ? std::toupper(c)
                                                                        : std::tolower(c)));
    if (chars.size() == 4) break;
  }
  while (chars.size() < 4) chars.push_back('_');
  uint32_t code = 0;
  for (char c : chars) code = (code << 8) | static_cast<uint8_t>(c);
  return code;
}

const std::vector<const Component*>& lv2_components() {
  static const std::vector<const Component*> list = [] {
    std::vector<const Component*> out;
    World& W = world();
    std::lock_guard lk(W.mutex);
    for (const LilvPlugin* p : W.plugins_)
      out.push_back(new Lv2Component(p, lilv_node_as_uri(lilv_plugin_get_uri(p))));
    return out;
  }();
  return list;
}

}  // namespace morvane::plugins
