#include "project/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/fd_io.hpp"

namespace fs = std::filesystem;

namespace morvane::project {
namespace {

int open_for_write(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Closes after a successful write; a failed close can report a delayed write error.
int finish(int fd, int error) {
  if (::close(fd) != 0 && error == 0 && errno != EINTR) return errno;
  return error;
}

std::mutex g_mutex;
std::shared_ptr<FileOps> g_ops;

FileOps& real_ops() {
  static FileOps ops;
  return ops;
}

}  // namespace

IoOutcome FileOps::write_file(const fs::path& path, std::string_view bytes, bool sync) {
  int fd = open_for_write(path);
  if (fd < 0) return {errno, false};
  int e = write_fully(fd, bytes.data(), bytes.size());
  if (e == 0 && sync) e = sync_fully(fd);
  return {finish(fd, e), true};
}

IoOutcome FileOps::create_new_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {EISDIR, false};
    // A link, pipe or stale file under this name is only a name: removing it touches nothing
    // it may point at.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {errno, false};
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, false};
  int e = copy_mode(fd, mode);
  if (e == 0) e = write_fully(fd, bytes.data(), bytes.size());
  if (e == 0) e = sync_fully(fd);
  return {finish(fd, e), true};
}

IoOutcome FileOps::copy_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {errno, false};
  int out = open_for_write(to);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return {e, false};
  }
  int e = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    if ((e = write_fully(out, buf, static_cast<size_t>(n))) != 0) break;
  }
  ::close(in);
  if (e == 0) e = sync_fully(out);
  return {finish(out, e), true};
}

int FileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  // Make the new name durable; a failure here does not undo the rename.
  fs::path dir = to.parent_path();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    sync_fully(fd);
    ::close(fd);
  }
  return 0;
}

int FileOps::remove(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int FileOps::create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec ? ec.value() : 0;
}

FileOps& file_ops() {
  std::lock_guard lk(g_mutex);
  return g_ops ? *g_ops : real_ops();
}

ScopedFileOps::ScopedFileOps(std::shared_ptr<FileOps> ops) {
  std::lock_guard lk(g_mutex);
  previous_ = std::exchange(g_ops, std::move(ops));
}

ScopedFileOps::~ScopedFileOps() {
  std::lock_guard lk(g_mutex);
  g_ops = std::move(previous_);
}

}  // namespace morvane::project
