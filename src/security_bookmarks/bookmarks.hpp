// Bookmarks for files and folders the user granted. Linux has no sandbox, so a grant needs no
// system call: a bookmark is a small record of the absolute path and the file's device and inode,
// written as strict, canonical base64. Resolving a bookmark finds the file at its path, or, when
// it was renamed within its folder, by its inode; a bookmark that no longer names the file
// exactly is reported stale together with a renewed one. Access is always granted.
//
// `SecurityScopeState` holds the grants of this run by resolved path, one per path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/guarded.hpp"
#include "app/json_read.hpp"
#include "app/result.hpp"

namespace morvane::security_bookmarks {

struct BookmarkEntry {
  std::string path;
  std::string bookmark;
};

struct ResolvedBookmark {
  std::string original_path;
  std::string path;
  std::string bookmark;
  bool stale = false;
  bool accessing = false;
};

struct Grant {
  std::string path;
  bool accessing = false;
};

// The managed state of the started grants.
struct SecurityScopeState {
  Guarded<std::map<std::string, Grant>> grants;
};

inline constexpr const char* kStatePoisoned = "security bookmark state poisoned";

// Empty or NUL: "invalid bookmark path"; relative: "bookmark path must be absolute"; missing
// (when it must exist): "bookmark target does not exist". ".." is allowed.
Status validate_bookmark_path(std::string_view path, bool must_exist);

// The bookmark text of an existing path.
Result<std::string> create_bookmark(const std::string& path);
// Decodes and resolves a bookmark text made for `original_path`.
Result<ResolvedBookmark> resolve_bookmark(const std::string& original_path, std::string_view text);

Result<ResolvedBookmark> create_security_bookmark(SecurityScopeState& state,
                                                  const std::string& path);
Result<std::vector<ResolvedBookmark>> activate_security_bookmarks(
    SecurityScopeState& state, const std::vector<BookmarkEntry>& entries, bool replace);
Status clear_security_bookmarks(SecurityScopeState& state);

// Entries as objects {path, bookmark} or as arrays of two strings.
Result<std::vector<BookmarkEntry>> decode_entries(const json::Value& v);
// {"originalPath","path","bookmark","stale","accessing"}
std::string resolved_json(const ResolvedBookmark& r);

// Standard base64 with "=" padding; decoding refuses anything but the canonical form.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

void register_commands(CommandTable& table);

}  // namespace morvane::security_bookmarks
