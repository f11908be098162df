// Start-up pieces that need no window: the sweep of PCM scratch files that earlier runs left.
#pragma once

#include <filesystem>
#include <string>

namespace morvane::shell {

// Deletes the files in `dir` whose names end in ".pcm" and do not carry "-<pid>-", the mark of
// this process's files. Only a real folder owned by this user is swept. Every failure (no
// folder, an unreadable entry, a deletion that fails) is ignored; an error while reading the
// folder ends the sweep. Answers how many files were deleted.
size_t sweep_stale_pcm_files(const std::filesystem::path& dir, long pid);

}  // namespace morvane::shell
