#include "app/fd_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace morvane {

int write_fully(int fd, const void* data, size_t n) noexcept {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int read_fully(int fd, void* data, size_t n) noexcept {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return ENODATA;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

int sync_fully(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {
std::atomic<FchmodFn> g_fchmod{nullptr};
}  // namespace

int copy_mode(int fd, unsigned mode) noexcept {
  FchmodFn fn = g_fchmod.load();
  const int r = fn ? fn(fd, static_cast<mode_t>(mode)) : ::fchmod(fd, static_cast<mode_t>(mode));
  if (r == 0) return 0;
  const int e = errno;
  if (e == ENOTSUP || e == EOPNOTSUPP || e == EPERM || e == ENOSYS) return 0;
  return e;
}

void set_fchmod_for_tests(FchmodFn fn) noexcept {
  g_fchmod.store(fn);
}

}  // namespace morvane
