// Sample conversions and the temporary-name file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/replace_target.hpp"
#include "export/writers.hpp"

namespace fs = std::filesystem;

namespace morvane::exporter {

namespace {
inline float finite_or_zero(float x) {
  // `std::clamp` lets a NaN through, and converting one to an integer is undefined, so this has to
  // run before both. Infinity becomes silence, not full scale.
  return std::isfinite(x) ? x : 0.0f;
}
}  // namespace

int16_t to_pcm16(float x, Pcm16Dither& dither) {
  // Drawn before the sample is looked at, so each call advances the generator equally and the
  // dither depends only on the sample's position.
  const float d = dither.next();
  const float v = std::round(std::clamp(finite_or_zero(x), -1.0f, 1.0f) * 32768.0f + d);
  // The second clamp is needed because +1.0 scales to 32768, one above the largest 16-bit value,
  // and dither can push either end further.
  return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

int32_t to_pcm24(float x) {
  const float v = std::round(std::clamp(finite_or_zero(x), -1.0f, 1.0f) * 8388608.0f);
  // Full scale +1.0 gives 8388608 and is cut to 8388607; -1.0 fits exactly.
  return static_cast<int32_t>(std::clamp(v, -8388608.0f, 8388607.0f));
}

float to_float_sample(float x) {
  return finite_or_zero(x);
}

int32_t to_flac_sample(float x, uint16_t bits, Pcm16Dither& dither) {
  // At 24 bits the dither state is not advanced.
  return bits == 24 ? to_pcm24(x) : to_pcm16(x, dither);
}

// ---- PendingFile ----

namespace {
std::atomic<int> g_fault_countdown{-1};
std::atomic<uint64_t> g_fault_after{0};
std::atomic<int> g_fault_error{0};
}  // namespace

void PendingFile::fail_writes_for_testing(int nth, uint64_t after, int error) {
  g_fault_after.store(after);
  g_fault_error.store(error);
  // Stored last: `create` looks at the countdown first, so a file that sees it armed also finds
  // the limit and error set.
  g_fault_countdown.store(nth);
}

Result<PendingFile> PendingFile::create(const fs::path& target, int* os_error) {
  static std::atomic<uint64_t> counter{0};
  auto fail = [&](int e) -> Result<PendingFile> {
    if (os_error) *os_error = e;
    return err(os_error_text(e));
  };
  ReplaceTarget where;
  if (int e = resolve_replace_target(target, where)) return fail(e);
  // The temporary file shares the folder of the real target because `rename` cannot cross file
  // systems.
  const fs::path dir = where.real.parent_path();
  const std::string name = where.real.filename().string();
  // `O_EXCL` refuses a name that exists, such as one left by an earlier process with the same id;
  // the next attempt takes a new counter value. Any other error ends the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp_name = "." + name + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(counter.fetch_add(1)) + ".part";
    const fs::path temp = dir / temp_name;
    // Private until it has the bits of the file it replaces.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      PendingFile file(fd, temp, where.real);
      // With `nth` 0 the first file matches and the countdown drops to -1, which is off again.
      // With 2, two files are created normally and the third gets the fault.
      if (g_fault_countdown.load() >= 0 && g_fault_countdown.fetch_sub(1) == 0) {
        file.fault_ = g_fault_error.load();
        file.fault_after_ = g_fault_after.load();
      }
      // On failure `file` goes out of scope, which closes and removes the temporary file.
      if (int e = copy_mode(fd, where.mode)) return fail(e);
      return file;
    }
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      written_(o.written_),
      fault_(o.fault_),
      fault_after_(o.fault_after_) {
  // A moved-from path has no guaranteed value; clearing it keeps the old object's destructor from
  // unlinking the file now owned here.
  o.temp_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    discard();
    fd_ = std::exchange(o.fd_, -1);
    temp_ = std::move(o.temp_);
    target_ = std::move(o.target_);
    written_ = o.written_;
    fault_ = o.fault_;
    fault_after_ = o.fault_after_;
    o.temp_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() {
  discard();
}

void PendingFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status PendingFile::write(const void* data, size_t n) {
  if (int e = write_errno(data, n)) return err(os_error_text(e));
  return {};
}

int PendingFile::write_errno(const void* data, size_t n) {
  // A write ending exactly at the limit passes: with a limit of 100 and 60 bytes written, 40 more
  // succeed and 41 fail with nothing written.
  if (fault_ && written_ + n > fault_after_) return fault_;
  if (int e = write_fully(fd_, data, n)) return e;
  written_ += n;
  return 0;
}

Status PendingFile::pwrite(const void* data, size_t n, uint64_t offset) {
  // The end offset is tested instead of `written_`, which this method neither reads nor changes,
  // so rewriting a header does not count as growth.
  if (fault_ && offset + n > fault_after_) return err(os_error_text(fault_));
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    // Without this, a call that writes nothing would loop forever.
    if (w == 0) return err(os_error_text(EIO));
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

Status PendingFile::commit() {
  if (fd_ < 0) return err(os_error_text(EBADF));
  int e = sync_fully(fd_);
  if (e == EINVAL) e = 0;  // a file system without sync
  // Given up before closing, so `discard` on the error path cannot close the same descriptor
  // twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
  if (e != 0) {
    discard();
    return err(os_error_text(e));
  }
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // remove.
  temp_.clear();
  return {};
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  MV_TRY(PendingFile f, PendingFile::create(path));
  MV_TRY_STATUS(f.write(bytes.data(), bytes.size()));
  return f.commit();
}

}  // namespace morvane::exporter
