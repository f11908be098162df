// Keys given twice in a page message. The message is read as every JSON reader here reads it
// (the last value of a repeated key counts); the objects that repeated a key are noted beside it,
// so that the few records that must refuse a member given twice can be answered with an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_read.hpp"

namespace morvane {
namespace json {

// One object that held a key more than once: where it sits (object keys and array indices from
// the root; an index is written in decimal with `index` set) and the first key it repeated.
struct PathStep {
  std::string key;
  bool index = false;
  bool operator==(const PathStep&) const = default;
};
struct DuplicateKey {
  std::vector<PathStep> path;
  std::string key;
};

// Parses JSON text the way `parse` does and notes in `found` every object that held a key twice.
Result<Value> parse_noting_duplicates(std::string_view text, std::vector<DuplicateKey>& found);

}  // namespace json

// Objects that refuse a member given twice where a page message can hold them: every `req`
// record, and the plug-in specs (AudioUnitSpec) of `audio_unit_parameters` and of the tracks
// given to `set_edit_graph`. `found` comes from json::parse_noting_duplicates over the whole
// message ({"cmd": ..., "args": {...}}). The answer is the argument error the command gives for
// a bad member ("invalid args `req` for command `x`: duplicate field `off`"), or nullopt when
// no such object repeats a key; anywhere else a key given twice keeps its last value.
std::optional<std::string> refused_duplicate(std::string_view command,
                                             const std::vector<json::DuplicateKey>& found);

}  // namespace morvane
