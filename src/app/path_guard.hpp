// Text checks for paths that come from the page, before anything touches the file system.
#pragma once

#include <span>
#include <string_view>

#include "app/result.hpp"

namespace morvane {

inline constexpr std::string_view AUDIO_EXTENSIONS[] = {"wav", "mp3",  "flac", "m4a",
                                                        "aac", "ogg",  "aiff", "aif"};
inline constexpr std::string_view PROJECT_EXTENSIONS[] = {"morvn", "morv"};
inline constexpr std::string_view SESSION_EXTENSIONS[] = {"sesx"};
inline constexpr std::string_view TRANSCRIPT_EXTENSIONS[] = {"srt", "vtt", "txt"};

// The last component of a path, ignoring trailing slashes and "." components; empty for none
// or "..".
std::string_view last_path_name(std::string_view path);

Status validate_absolute_path(std::string_view path);
Status validate_file_path(std::string_view path, std::string_view kind,
                          std::span<const std::string_view> extensions);

inline Status validate_audio_path(std::string_view p) {
  return validate_file_path(p, "audio", AUDIO_EXTENSIONS);
}
inline Status validate_project_path(std::string_view p) {
  return validate_file_path(p, "project", PROJECT_EXTENSIONS);
}
inline Status validate_session_path(std::string_view p) {
  return validate_file_path(p, "Session", SESSION_EXTENSIONS);
}
inline Status validate_transcript_path(std::string_view p) {
  return validate_file_path(p, "transcript", TRANSCRIPT_EXTENSIONS);
}

}  // namespace morvane
