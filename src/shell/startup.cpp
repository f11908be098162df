#include "shell/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace morvane::shell {

size_t sweep_stale_pcm_files(const std::filesystem::path& dir, long pid) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(dfd);
    return 0;
  }
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  const std::string marker = "-" + std::to_string(pid) + "-";
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".pcm") continue;
    if (name.find(marker) != std::string_view::npos) continue;
    // unlinkat without AT_REMOVEDIR refuses folders, so a folder named "x.pcm" stays.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace morvane::shell
