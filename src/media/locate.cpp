#include "media/locate.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "app/path_guard.hpp"
#include "app/utf8.hpp"
#include "media/result_writers.hpp"

namespace fs = std::filesystem;

namespace morvane::media {

std::string unicode_lower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);  // follows links
}

ReadDirFn g_readdir = ::readdir;

// A folder whose listing keeps failing this many times in a row is left; a single entry that
// cannot be read is skipped and the listing goes on after it.
constexpr unsigned kMaxListingErrors = 16;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

FoundMap scan_dirs_for_names(const std::vector<std::string>& roots,
                             const std::vector<std::string>& names) {
  std::unordered_map<std::string, std::string> wanted;  // lower-case key → name as given
  for (const auto& n : names) wanted.emplace(unicode_lower(n), n);
  FoundMap found;
  std::unordered_map<std::string, size_t> found_index;
  size_t budget = kLocateEntryBudget;

  for (const auto& root : roots) {
    if (budget == 0 || found.size() >= wanted.size()) break;
    if (!validate_absolute_path(root).ok() || !is_dir(root)) continue;
    std::vector<std::pair<fs::path, unsigned>> stack{{fs::path(root), 0}};
    while (!stack.empty()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
      if (!listing) continue;
      for (unsigned failures = 0;;) {
        errno = 0;
        const struct dirent* entry = g_readdir(listing.get());
        if (!entry) {
          if (errno == 0 || ++failures >= kMaxListingErrors) break;
          continue;  // an entry reported as an error does not count
        }
        failures = 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
          continue;
        if (budget == 0) return found;
        const fs::path p = dir / entry->d_name;
        if (is_dir(p)) {
          if (depth < kLocateMaxDepth) stack.emplace_back(p, depth + 1);
        } else {
          std::string name = p.filename().string();
          if (is_valid_utf8(name)) {
            auto w = wanted.find(unicode_lower(name));
            if (w != wanted.end()) {
              auto [pos, added] = found_index.emplace(w->second, found.size());
              if (added) found.emplace_back(w->second, std::vector<std::string>{});
              auto& paths = found[pos->second].second;
              // The answer is JSON text: bytes of the folders' names that are not UTF-8
              // are answered as U+FFFD.
              if (paths.size() < kLocateMaxPathsPerName) paths.push_back(path_text(p));
            }
          }
        }
        --budget;
      }
    }
  }
  return found;
}

void set_locate_readdir_for_testing(ReadDirFn fn) { g_readdir = fn ? fn : ::readdir; }

}  // namespace morvane::media
