// The crash-recovery store in the Recovery folder. The page autosaves its payload
// {"savedAt": ms, "project": {...}} a moment after each change; the core keeps it byte for byte:
//   "active.json"                the newest payload of the running session
//   "snapshot-<T 20 digits>.json" a copy of each payload at write time T (ms), newest 20 kept
//   "declined-<S 20 digits>.json" active files the user chose not to restore (S = savedAt), 10
// Twenty-digit stamps make the byte order of the names their order in time. The save backups
// ("last-save-...") share the folder and are never listed, loaded or deleted here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace morvane::project {

inline constexpr uint64_t kRecoveryPayloadLimit = 268'435'456;
inline constexpr size_t kSnapshotsKept = 20;
inline constexpr size_t kDeclinedKept = 10;

struct RecoverySummary {
  std::string id;
  double saved_at = 0.0;
  std::optional<std::string> name;
  uint64_t clips = 0;
};

// Sorted ascending paths of "snapshot-"/"declined-" files.
std::vector<std::filesystem::path> list_recovery_files(const std::filesystem::path& dir,
                                                       std::string_view prefix);
std::optional<RecoverySummary> read_recovery_summary(const std::filesystem::path& path);

// The commands' bodies, in the folder `dir`. Texts are answered unchanged; nullopt is null.
Status write_recovery(const std::filesystem::path& dir, std::string_view payload, uint64_t now_ms);
Result<std::optional<std::string>> load_active_recovery(const std::filesystem::path& dir);
Result<std::optional<std::string>> load_latest_recovery(const std::filesystem::path& dir);
Result<std::string> load_recovery(const std::filesystem::path& dir, std::string_view id);
Status clear_active_recovery(const std::filesystem::path& dir);
Status set_aside_recovery(const std::filesystem::path& dir, uint64_t now_ms);
std::vector<RecoverySummary> list_recoveries(const std::filesystem::path& dir);
// [{"id","savedAt","name","clips"},...]
std::string recoveries_json(const std::vector<RecoverySummary>& list);

// True for "active.json", "snapshot-<digits>.json" and "declined-<digits>.json".
bool is_recovery_id(std::string_view id);

// A 20-digit stamp of a millisecond value.
std::string stamp20(unsigned __int128 ms);

// Wall-clock milliseconds since 1970 (0 before).
uint64_t now_millis();

}  // namespace morvane::project
