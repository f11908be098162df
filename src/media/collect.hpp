// Copying a project's audio into one folder's "media" subfolder, all or nothing.
#pragma once

#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::media {

struct CollectSource {
  std::string source_id;
  std::string path;
};

struct CollectedFile {
  std::string source_id;
  std::string path;           // the copy's full path
  std::string relative_path;  // "media/<name>"
};

// The cleaned file name for a copy: Unicode letters, digits, "-", "." and "_" kept, the rest "_".
std::string clean_media_name(const std::string& file_name);

// Copies every source into dest_dir/media; on the first failure deletes the copies this call
// made and answers the error. Never overwrites an existing file.
Result<std::vector<CollectedFile>> collect_project_files(const std::string& dest_dir,
                                                         const std::vector<CollectSource>& sources);

}  // namespace morvane::media
