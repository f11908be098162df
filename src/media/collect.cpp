#include "media/collect.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <filesystem>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/path_guard.hpp"
#include "app/utf8.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

bool keeps(UChar32 c) {
  if (c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Copies contents and permission bits into a file created exclusively at `to`. Answers the
// errno of the failure, EEXIST when `to` appeared meanwhile.
// A source that is not a regular file (a pipe would wait for a writer forever, a device never
// end) is refused as EINVAL before the copy is created.
int copy_exclusive(const std::string& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int e = 0;
  if (::ioctl(out, FICLONE, in) != 0) {
    off_t remaining = st.st_size;
    while (remaining > 0) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(remaining), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL))
        n = ::sendfile(out, in, nullptr, static_cast<size_t>(remaining));
      if (n < 0) {
        e = errno;
        break;
      }
      if (n == 0) break;
      remaining -= n;
    }
  }
  if (e == 0) e = copy_mode(out, st.st_mode & 07777);
  ::close(in);
  if (::close(out) != 0 && e == 0) e = errno;
  if (e != 0) ::unlink(to.c_str());
  return e;
}

}  // namespace

std::string clean_media_name(const std::string& file_name) {
  std::string out;
  const char* s = file_name.data();
  int32_t len = static_cast<int32_t>(file_name.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && keeps(c))
      out.append(s + start, static_cast<size_t>(i - start));
    else
      out += '_';
  }
  size_t pos;
  while ((pos = out.find("__")) != std::string::npos) {
    std::string collapsed;
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k] == '_' && k + 1 < out.size() && out[k + 1] == '_') {
        collapsed += '_';
        ++k;
      } else {
        collapsed += out[k];
      }
    }
    out = std::move(collapsed);
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "source";
  size_t e = out.find_last_not_of('_');
  out = out.substr(b, e - b + 1);
  // A name left with nothing before its extension (".wav") would not open as media again.
  if (out[0] == '.' && out.find('.', 1) == std::string::npos) out = "source" + out;
  return out;
}

Result<std::vector<CollectedFile>> collect_project_files(
    const std::string& dest_dir, const std::vector<CollectSource>& sources) {
  MV_TRY_STATUS(validate_absolute_path(dest_dir));
  std::error_code ec;
  if (!fs::is_directory(dest_dir, ec)) return err("output directory does not exist");
  fs::path media = fs::path(dest_dir) / "media";
  MV_TRY_STATUS(create_dirs(media));

  std::vector<CollectedFile> done;
  // The copies by their real paths: the answer's text may have replaced bytes that are not UTF-8.
  std::vector<fs::path> copies;
  auto rollback = [&](Error e) -> Result<std::vector<CollectedFile>> {
    for (const fs::path& p : copies) ::unlink(p.c_str());
    return e;
  };
  for (size_t idx = 0; idx < sources.size(); ++idx) {
    const CollectSource& src = sources[idx];
    const size_t n = idx + 1;
    if (auto g = validate_audio_path(src.path); !g.ok()) return rollback(err(g.error()));
    std::string file_name = fs::path(src.path).filename().string();
    if (file_name.empty() || file_name == "." || file_name == "..") {
      // A trailing "/" leaves the name in the last non-empty component.
      fs::path p = fs::path(src.path);
      while (!p.empty() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
      file_name = p.filename().string();
    }
    std::string name = (file_name.empty() || !is_valid_utf8(file_name))
                           ? "source_" + std::to_string(n) + ".wav"
                           : clean_media_name(file_name);

    // First free name: the cleaned one, then stem_2.ext … stem_9999.ext.
    std::string stem = name, ext;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
    if (stem.empty()) stem = "source";
    int copy_err = EEXIST;
    fs::path target;
    for (unsigned k = 1; k <= 9999 && copy_err == EEXIST; ++k) {
      std::string candidate =
          k == 1 ? name : stem + "_" + std::to_string(k) + (ext.empty() ? "" : "." + ext);
      target = media / candidate;
      if (path_exists(target)) continue;
      copy_err = copy_exclusive(src.path, target);
    }
    if (copy_err == EEXIST) return rollback(err("no free file name for " + name + " in " + media.string()));
    if (copy_err != 0) return rollback(err("copy " + src.path + ": " + os_error_text(copy_err)));
    copies.push_back(target);
    std::string target_name = target.filename().string();
    done.push_back({src.source_id, lossy_utf8(target.string()), "media/" + target_name});
    if (!is_valid_utf8(target_name)) return rollback(err("invalid copied filename"));
  }
  return done;
}

}  // namespace morvane::media
