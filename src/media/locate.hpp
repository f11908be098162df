// Finding missing media by file name, case-insensitively, in a bounded walk of folders.
#pragma once

#include <dirent.h>

#include <string>
#include <utility>
#include <vector>

namespace morvane::media {

inline constexpr unsigned kLocateMaxDepth = 6;
inline constexpr size_t kLocateEntryBudget = 60000;
inline constexpr size_t kLocateMaxPathsPerName = 4;

// (wanted name as given, paths found in order) per name that was found.
using FoundMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Walks each usable root depth-first (folders down to six levels below it, at most 60,000
// entries in all) and collects up to four paths per wanted name. Never fails.
FoundMap scan_dirs_for_names(const std::vector<std::string>& roots,
                             const std::vector<std::string>& names);

// How the walk reads the next entry of a folder: readdir(3), and in tests one that fails on
// purpose (null restores readdir).
using ReadDirFn = struct dirent* (*)(DIR*);
void set_locate_readdir_for_testing(ReadDirFn fn);

// Full Unicode lower-case mapping of UTF-8 text.
std::string unicode_lower(const std::string& s);

}  // namespace morvane::media
