#include "app/json_duplicates.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "app/command.hpp"

namespace morvane {
namespace json {

Result<Value> parse_noting_duplicates(std::string_view text, std::vector<DuplicateKey>& found) {
  // One frame per open container: its current key or index and, for objects, the keys seen.
  // Objects are small, so the keys are searched in order until there are many of them.
  struct Frame {
    bool array = false;
    size_t index = 0;
    std::string key;
    bool noted = false;
    std::vector<std::string> keys;
    std::set<std::string> many;
  };
  constexpr size_t kLinearKeys = 32;
  std::vector<Frame> open;
  auto path_to_top = [&] {
    std::vector<PathStep> path;
    for (size_t i = 0; i + 1 < open.size(); ++i) {
      if (open[i].array)
        path.push_back({std::to_string(open[i].index), true});
      else
        path.push_back({open[i].key, false});
    }
    return path;
  };
  auto element_done = [&] {
    if (!open.empty() && open.back().array) ++open.back().index;
  };
  auto cb = [&](int /*depth*/, Value::parse_event_t ev, Value& parsed) -> bool {
    switch (ev) {
      case Value::parse_event_t::object_start:
        open.push_back(Frame{});
        break;
      case Value::parse_event_t::array_start:
        open.push_back(Frame{true});
        break;
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        element_done();
        break;
      case Value::parse_event_t::key: {
        Frame& f = open.back();
        const std::string& k = parsed.get_ref<const std::string&>();
        bool seen;
        if (f.many.empty() && f.keys.size() < kLinearKeys) {
          seen = std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end();
          if (!seen) f.keys.push_back(k);
        } else {
          if (f.many.empty()) f.many.insert(f.keys.begin(), f.keys.end());
          seen = !f.many.insert(k).second;
        }
        if (seen && !f.noted) {
          f.noted = true;
          found.push_back({path_to_top(), k});
        }
        f.key = k;
        break;
      }
      case Value::parse_event_t::value:
        element_done();
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), cb);
  } catch (const Value::exception& e) {
    return err(e.what());
  }
}

}  // namespace json

namespace {

// One step of a pattern: a key, or any array index.
struct Step {
  std::string_view key;  // empty: any index
};

bool matches(const std::vector<json::PathStep>& path, std::initializer_list<Step> pattern) {
  if (path.size() != pattern.size()) return false;
  size_t i = 0;
  for (const Step& s : pattern) {
    const json::PathStep& p = path[i++];
    if (s.key.empty() ? !p.index : (p.index || p.key != s.key)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> refused_duplicate(std::string_view command,
                                             const std::vector<json::DuplicateKey>& found) {
  static const json::Value none;
  const Args args(command, none);
  for (const json::DuplicateKey& d : found) {
    std::string_view arg;
    if (matches(d.path, {{"args"}, {"req"}}))
      arg = "req";
    else if (command == "audio_unit_parameters" && matches(d.path, {{"args"}, {"spec"}}))
      arg = "spec";
    else if (command == "set_edit_graph" &&
             matches(d.path, {{"args"}, {"project"}, {"tracks"}, {}, {"audioUnits"}, {}}))
      arg = "project";
    else
      continue;
    return args.wrap(arg, "duplicate field `" + d.key + "`").text;
  }
  return std::nullopt;
}

}  // namespace morvane
