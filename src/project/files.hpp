// Project, session and text files on disk. The page builds and parses project files itself; the
// core moves their text between the page and the disk without changing it.
//
// Saving a project never leaves the user without a good copy:
//  - Normal route: the text goes to "<target>.tmp", made afresh (a leftover under that name is
//    removed first, never followed), given the target's permission bits, synced to stable
//    storage and renamed over the target, so the target always holds the old or the new text.
//    A target reached through a link is saved to its real file; the link stays.
//  - When the rename fails, the current target is first copied to a backup in the Recovery
//    folder, then the temporary file is copied over the target; a failed copy puts the backup
//    back.
//  - When the folder refuses a new file beside the target (a grant for one file), the target is
//    written in place after the same backup is taken.
// Backups are named "last-save-<stem>-<hash of the full path>.morvn" so two projects with the
// same file name in different folders keep separate backups.
//
// Before the project is written, the media names it mentions are noted in the media ledger; when
// that fails the project file is not touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace morvane {
class Shell;
}

namespace morvane::project {

inline constexpr uint64_t kProjectSizeLimit = 268'435'456;  // 256 MiB
inline constexpr uint64_t kSessionSizeLimit = 67'108'864;   // 64 MiB

inline constexpr const char* kErrProjectNotSaved = "err.projectNotSaved";
inline constexpr const char* kErrDiskFull = "err.diskFull";
inline constexpr const char* kErrProjectSaveInterrupted = "err.projectSaveInterrupted";
inline constexpr const char* kErrProjectTooLarge = "err.projectTooLarge";
inline constexpr const char* kErrSessionTooLarge = "err.sessionTooLarge";
inline constexpr const char* kErrUnknownPath = "unknown path";
inline constexpr const char* kErrNotRegular = "not a regular file";

// The data folder and its "Recovery" folder ("unknown path" without a home folder). Not created.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> recovery_dir();

// save_project_file: path guard, ledger note, atomic write. Errors are the answer texts.
Status save_project_file(std::string_view path, std::string_view contents);

// Writes `bytes` to `target` as described above; answers an error key.
Status write_project_atomic(const std::filesystem::path& target, std::string_view bytes,
                            const std::filesystem::path& recovery);

// The backup path of `target` in the Recovery folder.
std::filesystem::path backup_file_name(const std::filesystem::path& recovery,
                                       const std::filesystem::path& target);

// Reads a whole regular file as UTF-8 text, never waiting on a pipe or device ("not a regular
// file"; a folder answers the OS text for EISDIR); a file larger than `limit` answers
// `too_large`. Other failures answer the OS text, or "stream did not contain valid UTF-8".
Result<std::string> read_text_limited(const std::filesystem::path& path, uint64_t limit,
                                      const char* too_large);

Result<std::string> open_project_file(std::string_view path);
Result<std::string> open_session_file(std::string_view path);
Status save_text_file(std::string_view path, std::string_view contents);

// For each path, whether it lies in the folder of the session at `session` once every link on the
// way is followed, on both sides: a link inside the folder may lead anywhere. A path that is not
// absolute, or whose real place cannot be found, counts as outside. Fails only for a session path
// the guard refuses.
Result<std::vector<bool>> session_paths_inside(std::string_view session, const std::vector<std::string>& paths);

// Shows the file in a file-manager window: the freedesktop FileManager1 "ShowItems" call on the
// session bus, else the parent folder opened with the system. Answers once the request is on its
// way; "file does not exist" when the path cannot be queried.
Status show_in_folder(std::string_view path, const std::shared_ptr<Shell>& shell);
Status reveal_save_backup(std::string_view path, const std::shared_ptr<Shell>& shell);

// The "sources" folder as text (invalid UTF-8 replaced); not checked or created.
Result<std::string> app_media_dir();

// "file://" + the percent-encoded absolute path.
std::string file_uri(std::string_view absolute_path);

}  // namespace morvane::project
