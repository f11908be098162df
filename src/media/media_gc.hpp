// The clean-up of unused media: once per run, two minutes after start-up, the files of the
// "sources" folder (derived recordings and renders) that nothing can refer to any more are
// deleted. It deletes conservatively: a file is kept when it is not a plain regular file, when
// its name or time cannot be read, when it predates the media ledger, when it is younger than
// 30 days, when the ledger keeps its name, or when its name appears in any recovery file or
// recently opened project. Without a readable ledger nothing is deleted.
//
// A project saved while the pass runs notes its names in the ledger before its file is written;
// the pass reads the ledger again, under the ledger's lock, right before each deletion, so such
// a file is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace morvane {
struct AppState;
}

namespace morvane::media {

inline constexpr uint64_t kMediaGcAgeLimit = 2'592'000;          // 30 days, seconds
inline constexpr uint64_t kReferencedTextLimit = 67'108'864;     // 64 MiB

struct MediaGcInputs {
  std::filesystem::path data_dir;  // holds the ledger
  std::filesystem::path sources_dir;
  std::optional<std::filesystem::path> recovery_dir;  // none when it cannot be found
  std::shared_ptr<AppState> app;                      // the recent projects
  // Unix seconds now; none when the clock lies before 1970. Empty: the system clock.
  std::function<std::optional<uint64_t>()> now;
};

// The whole text of a regular file (symbolic links followed) of at most 64 MiB that is valid
// UTF-8; nothing otherwise.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// One pass; answers how many files were deleted and logs
// "[morvane] removed N unused recordings/renders" when that is above 0.
size_t media_gc_pass(const MediaGcInputs& in);

// The body of the "morvane-media-gc" thread: sleeps `delay` (120 s in the application), then
// one pass.
void media_gc_run(const MediaGcInputs& in, std::chrono::milliseconds delay);

}  // namespace morvane::media
