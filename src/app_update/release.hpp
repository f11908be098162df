// The release description the update endpoint answers and the version order that decides
// whether it is newer than the running program.
//
//   {"version": "1.4.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 .minisig>"}}}
//
// or with `url` and `signature` at the top level instead of `platforms`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"

namespace morvane::app_update {

struct Release {
  std::string version;  // without a leading "v"
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Semantic-version order (build metadata ignored, a pre-release sorts before its release):
// negative, zero or positive; nullopt when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a release description. Answers nullopt when its version is not newer than `current`.
// `platform` is the key looked up under `platforms` ("linux-x86_64").
Result<std::optional<Release>> parse_release(std::string_view body, std::string_view current,
                                             std::string_view platform);

}  // namespace morvane::app_update
