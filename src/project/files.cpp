#include "project/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "app/folders.hpp"
#include "app/panic.hpp"
#include "app/path_guard.hpp"
#include "app/replace_target.hpp"
#include "app/utf8.hpp"
#include "media/ledger.hpp"
#include "project/file_ops.hpp"

namespace fs = std::filesystem;

namespace morvane::project {
namespace {

const char* key_for(int e) {
  return e == ENOSPC ? kErrDiskFull : kErrProjectNotSaved;
}

bool permission_refused(int e) {
  return e == EACCES || e == EPERM;
}

bool has_metadata(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Copies the current target into the Recovery folder, through a temporary name so a failed copy
// never spoils the backup of an earlier save. No target (metadata unreadable): no backup.
// `named` is the path the user saved to, after which the backup is named.
Result<std::optional<fs::path>> take_backup(FileOps& ops, const fs::path& target,
                                            const fs::path& recovery, const fs::path& named) {
  if (!has_metadata(target)) return std::optional<fs::path>();
  if (int e = ops.create_dirs(recovery)) return err(key_for(e));
  fs::path backup = backup_file_name(recovery, named);
  fs::path partial = backup;
  partial += ".tmp";
  IoOutcome c = ops.copy_file(target, partial);
  if (c) {
    if (int e = ops.rename(partial, backup)) c = IoOutcome{e, true};
  }
  if (!c) {
    ops.remove(partial);
    return err(key_for(c.error));
  }
  return std::optional<fs::path>(backup);
}

// After a failed direct write to the target: puts the backup back when the target was touched.
Status after_failed_write(FileOps& ops, const fs::path& target, const IoOutcome& failed,
                          const std::optional<fs::path>& backup, int reported) {
  if (failed.touched && backup && !ops.copy_file(*backup, target))
    return err(kErrProjectSaveInterrupted);
  return err(key_for(reported));
}

// The rename of the temporary file failed: keep the old text, then copy the new one over.
Status replace_by_copy(FileOps& ops, const fs::path& tmp, const fs::path& target,
                       const fs::path& recovery, int rename_error, const fs::path& named) {
  auto backup = take_backup(ops, target, recovery, named);
  if (!backup.ok()) {
    ops.remove(tmp);
    return std::move(backup).take_error();
  }
  IoOutcome c = ops.copy_file(tmp, target);
  ops.remove(tmp);
  if (c) return {};
  return after_failed_write(ops, target, c, *backup, rename_error);
}

// The folder refused the temporary file: write the target itself after taking the backup.
Status write_in_place(FileOps& ops, const fs::path& target, std::string_view bytes,
                      const fs::path& recovery, const fs::path& named) {
  MV_TRY(std::optional<fs::path> backup, take_backup(ops, target, recovery, named));
  IoOutcome w = ops.write_file(target, bytes, true);
  if (w) return {};
  return after_failed_write(ops, target, w, backup, w.error);
}

// FNV-1a over the bytes, folded to 32 bits: stable across runs and builds.
uint32_t short_hash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// The shared check, run only over the non-ASCII stretches: project files are mostly ASCII and
// may hold 256 MiB. An ASCII byte never sits inside a multi-byte sequence, so each stretch
// between ASCII bytes must be whole sequences by itself.
bool text_is_utf8(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint64_t w;
    if (i + 8 <= n && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < n && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
    if (!is_valid_utf8(s.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

}  // namespace

Result<fs::path> data_dir() {
  auto d = app_data_dir();
  if (!d.ok()) return err(kErrUnknownPath);
  return std::move(d).value();
}

Result<fs::path> recovery_dir() {
  MV_TRY(fs::path d, data_dir());
  return d / "Recovery";
}

fs::path backup_file_name(const fs::path& recovery, const fs::path& target) {
  std::string_view name = last_path_name(target.native());
  std::string stem = "project";
  if (!name.empty()) {
    size_t dot = name.rfind('.');
    std::string_view s = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (is_valid_utf8(s)) stem = std::string(s);
  }
  for (char& c : stem)
    if (c == ':' || c == '/') c = '_';
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", short_hash(target.native()));
  return recovery / ("last-save-" + stem + "-" + hash + ".morvn");
}

Status write_project_atomic(const fs::path& target, std::string_view bytes,
                            const fs::path& recovery) {
  FileOps& ops = file_ops();
  ReplaceTarget where;
  if (resolve_replace_target(target, where) != 0) return err(kErrProjectNotSaved);
  const fs::path& real = where.real;
  fs::path tmp = real;
  tmp += ".tmp";
  IoOutcome w = ops.create_new_file(tmp, bytes, where.mode);
  if (w) {
    int re = ops.rename(tmp, real);
    if (re == 0) return {};
    return replace_by_copy(ops, tmp, real, recovery, re, target);
  }
  ops.remove(tmp);
  if (!permission_refused(w.error)) return err(key_for(w.error));
  return write_in_place(ops, real, bytes, recovery, target);
}

Status save_project_file(std::string_view path, std::string_view contents) {
  MV_TRY_STATUS(validate_project_path(path));
  MV_TRY(fs::path data, data_dir());
  std::set<std::string> names;
  if (media::collect_path_names(contents, names)) {
    Status noted = media::note_media_names(data, names, unix_seconds());
    if (!noted.ok()) {
      std::fprintf(stderr, "[morvane] media ledger not updated: %s\n", noted.error().c_str());
      return err(kErrProjectNotSaved);
    }
  }
  return write_project_atomic(fs::path(std::string(path)), contents, data / "Recovery");
}

Result<std::string> read_text_limited(const fs::path& path, uint64_t limit, const char* too_large) {
  // Never blocks on a pipe or device: only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string(kErrNotRegular));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return err(too_large);
  }
  // Read at most one byte past the limit, so a file that grew since the query is refused too.
  const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  size_t cap = static_cast<size_t>(st.st_size) + 1;
  out.resize(std::min<uint64_t>(cap, most));
  size_t len = 0;
  for (;;) {
    if (len == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min<uint64_t>(out.size() * 2, most));
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  if (len > limit) return err(too_large);
  out.resize(len);
  if (!text_is_utf8(out)) return err("stream did not contain valid UTF-8");
  return out;
}

Result<std::string> open_project_file(std::string_view path) {
  MV_TRY_STATUS(validate_project_path(path));
  return read_text_limited(fs::path(std::string(path)), kProjectSizeLimit, kErrProjectTooLarge);
}

Result<std::string> open_session_file(std::string_view path) {
  MV_TRY_STATUS(validate_session_path(path));
  return read_text_limited(fs::path(std::string(path)), kSessionSizeLimit, kErrSessionTooLarge);
}

Result<std::vector<bool>> session_paths_inside(std::string_view session, const std::vector<std::string>& paths) {
  MV_TRY_STATUS(validate_session_path(session));
  std::error_code ec;
  // weakly_canonical follows the links of the part that exists, so a missing file behind a link
  // lands where the link leads.
  const fs::path folder = fs::weakly_canonical(fs::path(std::string(session)).parent_path(), ec);
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    bool inside = false;
    if (!ec && validate_absolute_path(p).ok()) {
      std::error_code pe;
      const fs::path real = fs::weakly_canonical(fs::path(p), pe);
      if (!pe) {
        const fs::path rel = real.lexically_relative(folder);
        inside = !rel.empty() && *rel.begin() != "..";
      }
    }
    out.push_back(inside);
  }
  return out;
}

Status save_text_file(std::string_view path, std::string_view contents) {
  MV_TRY_STATUS(validate_transcript_path(path));
  IoOutcome w = file_ops().write_file(fs::path(std::string(path)), contents, false);
  if (!w) return err(os_error_text(w.error));
  return {};
}

Result<std::string> app_media_dir() {
  auto d = sources_dir();
  if (!d.ok()) return err(kErrUnknownPath);
  return lossy_utf8(d.value().native());
}

std::string file_uri(std::string_view absolute_path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace morvane::project
