#include "app/replace_target.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace morvane {
namespace {

// The process's umask as the kernel reports it. Reading it with umask() would set it for a
// moment, and a file another thread creates in that moment would get the wrong bits.
mode_t current_umask() {
  mode_t m = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned v;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        m = static_cast<mode_t>(v & 0777);
        break;
      }
    std::fclose(f);
  }
  return m;
}

}  // namespace

int resolve_replace_target(const fs::path& target, ReplaceTarget& out) {
  out.real = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out.real = fs::canonical(target, ec);
    if (ec) return ec.value();
  }
  out.mode = ::stat(out.real.c_str(), &st) == 0 ? st.st_mode & 07777 : 0666 & ~current_umask();
  return 0;
}

}  // namespace morvane
