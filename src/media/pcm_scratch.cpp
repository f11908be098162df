/*
 * Keeps decoded samples in files instead of memory, and works out how much disk or memory a job
 * may take. PcmScratchWriter gathers pushed samples in a buffer, writes them out in blocks, and at
 * finish maps the file and passes its ownership to a source. Decoders that know each sample's
 * position instead call write_at from several threads and then set_length, which supplies the
 * count that finish divides into frames. The budget functions share three process-wide atomics, in
 * which 0 means that the system is asked.
 */
#include "media/pcm_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "app/fd_io.hpp"
#include "app/folders.hpp"

namespace morvane::media {
namespace {

// Shared by every writer of PCM files; the first file of a process carries 0.
std::atomic<uint64_t> g_pcm_counter{0};

constexpr size_t kWriteBufferFloats = 262144 / sizeof(float);
// Left free in the PCM folder's file system whatever an import needs.
constexpr uint64_t kScratchReserve = uint64_t(256) << 20;

std::atomic<uint64_t> g_scratch_budget{0};
std::atomic<uint64_t> g_memory_budget{0};
std::atomic<uint64_t> g_available_memory{0};

// MemAvailable of /proc/meminfo, in bytes; the free pages when it cannot be read.
uint64_t system_available_memory() {
  // The "e" in the mode closes the descriptor on exec, so child programs do not inherit it.
  if (FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    std::fclose(f);
    if (found) return static_cast<uint64_t>(kb) * 1024;
  }
  long pages = ::sysconf(_SC_AVPHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 for a figure it cannot give, which a cast would turn into an enormous
  // amount. The 0 given instead means "unknown" to check_memory.
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

std::string gigabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / double(uint64_t(1) << 30));
  return text;
}

}  // namespace

uint64_t available_memory() {
  if (uint64_t b = g_available_memory.load()) return b;
  return system_available_memory();
}

void set_available_memory_for_testing(uint64_t bytes) {
  g_available_memory.store(bytes);
}

Status check_memory(uint64_t need) {
  const uint64_t free_bytes = available_memory();
  // Nothing known about the system's memory: the job is not refused on a guess.
  if (free_bytes == 0 || need <= free_bytes) return {};
  // A need of 3 GiB against 2 GiB available gives "need=3.0 free=2.0".
  return err("err.notEnoughMemory need=" + gigabytes(need) + " free=" + gigabytes(free_bytes));
}

// If the folder's file system cannot be read the budget is 0, so any copy above zero bytes is then
// counted as memory.
uint64_t kept_copy_memory(uint64_t bytes) {
  return bytes <= pcm_space_budget() ? 0 : bytes;
}

// With 48,000,000 samples, a factor of 2.0 and nothing kept, the need is 48,000,000 * 4 * 2 =
// 384,000,000 bytes plus the 100,663,296 of kJobWorkingBytes, so 484,663,296. A negative or NaN
// factor counts as 0.
uint64_t job_memory_need(uint64_t samples, double factor, uint64_t kept) {
  // Each term stays below a quarter of the range, so their sum cannot wrap.
  constexpr uint64_t kCap = std::numeric_limits<uint64_t>::max() / 4;
  const long double held = static_cast<long double>(samples) * sizeof(float) *
                           static_cast<long double>(factor > 0.0 ? factor : 0.0);
  // Compared before the cast, because converting a floating-point value outside the range of
  // uint64_t is undefined.
  const uint64_t held_bytes =
      held >= static_cast<long double>(kCap) ? kCap : static_cast<uint64_t>(std::ceil(held));
  // The limit is divided rather than `kept` multiplied, as the product itself could wrap and pass
  // the test.
  const uint64_t kept_bytes = kept >= kCap / sizeof(float) ? kCap : kept * sizeof(float);
  return held_bytes + std::min(kept_copy_memory(kept_bytes), kCap) + kJobWorkingBytes;
}

uint64_t pcm_space_budget() {
  if (uint64_t b = g_scratch_budget.load()) return b;
  struct statvfs vfs {};
  if (::statvfs(pcm_dir().c_str(), &vfs) != 0) return 0;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. With 1 GiB free
  // the budget is 768 MiB; at or below the reserve it is 0 instead of a wrapped difference.
  uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return free_bytes > kScratchReserve ? free_bytes - kScratchReserve : 0;
}

uint64_t memory_budget() {
  if (uint64_t b = g_memory_budget.load()) return b;
  return available_memory() / 3;
}

void set_decode_budgets_for_testing(DecodeBudgets budgets) {
  g_scratch_budget.store(budgets.scratch);
  g_memory_budget.store(budgets.memory);
}

Status write_all(int fd, const void* bytes, size_t length) {
  if (int e = write_fully(fd, bytes, length)) return err(os_error_text(e));
  return {};
}

Result<PcmFile> create_pcm_file() {
  MV_TRY(std::filesystem::path dir, ensure_pcm_dir());
  std::string prefix = (dir / "src-").string() + std::to_string(::getpid()) + "-";
  // A name can be taken only by a file of an earlier process that had the same id; skip it.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // Each attempt uses up a number, so two threads never try the same name and a retry moves on
    // to the next one.
    std::string path = prefix + std::to_string(g_pcm_counter.fetch_add(1)) + ".pcm";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PcmFile{fd, std::move(path)};
    // Other errors, such as a missing permission, would meet the next name as well, so they end
    // the search at once.
    if (errno != EEXIST) return err(os_error_text(errno));
  }
  return err("no free PCM file name");
}

Result<SourcePtr> map_pcm_file(int fd, std::string path, uint64_t channels, uint64_t frames,
                               uint32_t sample_rate) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err(os_error_text(errno));
  size_t length = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, hence the one byte for an empty file; the source is still told
  // the true length.
  void* base = ::mmap(nullptr, length == 0 ? 1 : length, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return err(os_error_text(errno));
  return Source::mapped(base, length, std::move(path), channels, frames, sample_rate);
}

std::unique_ptr<PcmScratchWriter> PcmScratchWriter::create() {
  auto file = create_pcm_file();
  if (!file) return nullptr;
  std::unique_ptr<PcmScratchWriter> w(new PcmScratchWriter());
  // Descriptor and path are stored before the buffer is allocated: should that allocation throw,
  // the destructor closes and deletes the file.
  w->fd_ = file->fd;
  w->path_ = std::move(file->path);
  w->buf_.reset(new float[kWriteBufferFloats]);
  return w;
}

PcmScratchWriter::~PcmScratchWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!finished_ && !path_.empty()) ::unlink(path_.c_str());
}

Status PcmScratchWriter::flush() {
  if (buf_used_ == 0) return {};
  Status s = write_all(fd_, buf_.get(), buf_used_ * sizeof(float));
  // Emptied after a failed write too. The lost samples cannot go unnoticed, because failure_ makes
  // every later push and finish fail.
  buf_used_ = 0;
  if (!s) failure_ = s.error();
  return s;
}

Status PcmScratchWriter::push(std::span<const float> samples) {
  if (finished_ || fd_ < 0) return err("source writer already finished");
  if (failure_) return err(*failure_);
  // Counts samples still in the buffer as well; finish flushes them before it uses the total.
  samples_written_ += samples.size();
  while (!samples.empty()) {
    size_t room = kWriteBufferFloats - buf_used_;
    // Only an empty buffer may be bypassed, or these samples would overtake older ones. Of 150,000
    // floats, 131,072 (two full buffers) are written directly and the other 18,928 are buffered.
    if (buf_used_ == 0 && samples.size() >= kWriteBufferFloats) {
      // Large pieces go straight from the caller's slice.
      size_t n = samples.size() - samples.size() % kWriteBufferFloats;
      Status s = write_all(fd_, samples.data(), n * sizeof(float));
      if (!s) {
        failure_ = s.error();
        return s;
      }
      samples = samples.subspan(n);
      continue;
    }
    size_t n = samples.size() < room ? samples.size() : room;
    std::memcpy(buf_.get() + buf_used_, samples.data(), n * sizeof(float));
    buf_used_ += n;
    samples = samples.subspan(n);
    if (buf_used_ == kWriteBufferFloats) MV_TRY_STATUS(flush());
  }
  return {};
}

Status PcmScratchWriter::write_at(uint64_t at, std::span<const float> samples) {
  if (finished_ || fd_ < 0) return err("source writer already finished");
  {
    std::lock_guard lock(failure_mutex_);
    if (failure_) return err(*failure_);
  }
  const char* p = reinterpret_cast<const char*>(samples.data());
  size_t left = samples.size_bytes();
  off_t offset = static_cast<off_t>(at * sizeof(float));
  while (left > 0) {
    // pwrite takes its own offset and leaves the descriptor's alone, so threads do not disturb
    // each other. samples_written_ is not touched here, which is why set_length must follow before
    // finish.
    ssize_t n = ::pwrite(fd_, p, left, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = os_error_text(n < 0 ? errno : EIO);
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = why;
      return err(why);
    }
    p += n;
    left -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

// Call it once all write_at calls have returned, since failure_ is read here without the lock.
// Anything still buffered is dropped, so the flush in finish adds nothing behind the new end.
Status PcmScratchWriter::set_length(uint64_t samples) {
  if (finished_ || fd_ < 0) return err("source writer already finished");
  if (failure_) return err(*failure_);
  if (::ftruncate(fd_, static_cast<off_t>(samples * sizeof(float))) != 0) {
    failure_ = os_error_text(errno);
    return err(*failure_);
  }
  buf_used_ = 0;
  samples_written_ = samples;
  return {};
}

Result<SourcePtr> PcmScratchWriter::finish(uint64_t channels, uint32_t sample_rate) {
  if (finished_ || fd_ < 0) return err("source writer already finished");
  if (failure_) return err(*failure_);
  // Must come before the mapping, which takes its length from the file's size at that moment.
  MV_TRY_STATUS(flush());
  buf_.reset();
  uint64_t c = channels == 0 ? 1 : channels;
  // The page cache is what the mapping reads, so no sync to the disk is needed first; the file
  // is scratch that never outlives the process by design.
  MV_TRY(SourcePtr src, map_pcm_file(fd_, path_, c, samples_written_ / c, sample_rate));
  ::close(fd_);
  // The mapping stays valid without the descriptor. If mapping fails, this point is not reached
  // and the destructor still deletes the file.
  fd_ = -1;
  finished_ = true;  // the source owns the file now
  return src;
}

size_t sweep_stale_pcm_files(const std::filesystem::path& dir, pid_t pid) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  struct stat st;
  // The owner is checked on the opened descriptor, not the path, so the folder checked is the one
  // that is listed.
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(dfd);
    return 0;
  }
  // From here the stream owns dfd and closedir closes it; only a failed fdopendir leaves that to
  // this function.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  // The dashes on both sides make the match exact: for process 42, "src-142-0.pcm" and
  // "src-7-42.pcm" do not contain "-42-" and are deleted.
  const std::string marker = "-" + std::to_string(pid) + "-";
  size_t removed = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".pcm") continue;
    if (name.find(marker) != std::string_view::npos) continue;
    // unlinkat without AT_REMOVEDIR never removes a folder.
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace morvane::media
