// Where a file that replaces another is written, and with which permission bits. Every writer
// that puts a new file in place of an old one (project saves, exports, stems, chapter and report
// files) asks here first, so that:
//  - a path that is a link (or a chain of links) leads to its real file, which is the one
//    replaced; the link stays a link and keeps pointing at the new file;
//  - the new file keeps the permission bits of the file it replaces (a private 0600 file stays
//    private); a new name gets 0666 less the umask, as a plain create would.
#pragma once

#include <filesystem>

namespace morvane {

struct ReplaceTarget {
  std::filesystem::path real;  // the file to write (the target itself unless it is a link)
  unsigned mode = 0;           // permission bits for the new file (07777 bits)
};

// Answers 0, or the errno when the target is a link that leads nowhere (dangling, a loop).
int resolve_replace_target(const std::filesystem::path& target, ReplaceTarget& out);

}  // namespace morvane
