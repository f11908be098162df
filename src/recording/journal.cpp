#include "recording/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/threads.hpp"
#include "recording/recorder.hpp"

namespace morvane::recording {
namespace {

constexpr char kMagic[8] = {'M', 'V', 'T', 'A', 'K', 'E', '1', '\0'};
constexpr size_t kHeaderBytes = 16;
constexpr const char* kExtension = ".mvtake";

void put_u32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get_u32(const unsigned char* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return v;
}

void journal_log(const std::string& line) {
  std::fprintf(stderr, "[morvane rec] %s\n", line.c_str());
}

}  // namespace

Result<std::filesystem::path> journal_dir() {
  MV_TRY(std::filesystem::path data, app_data_dir());
  return data / "Recording";
}

Result<std::unique_ptr<TakeJournal>> TakeJournal::create(const std::filesystem::path& dir,
                                                         uint32_t channels,
                                                         uint32_t sample_rate) {
  MV_TRY_STATUS(create_dirs(dir));
  // The stamp orders journals by start; the pid keeps two processes apart.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char name[96];
  std::snprintf(name, sizeof name, "take-%lld%09ld-%d%s", static_cast<long long>(ts.tv_sec),
                ts.tv_nsec, static_cast<int>(::getpid()), kExtension);
  std::filesystem::path path = dir / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err("could not create " + path.string() + ": " + os_error_text(errno));
  unsigned char header[kHeaderBytes];
  std::memcpy(header, kMagic, sizeof kMagic);
  put_u32(header + 8, std::max<uint32_t>(channels, 1));
  put_u32(header + 12, sample_rate);
  if (int e = write_fully(fd, header, sizeof header); e != 0) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return err("could not write " + path.string() + ": " + os_error_text(e));
  }
  return std::unique_ptr<TakeJournal>(
      new TakeJournal(std::move(path), fd, std::max<uint32_t>(channels, 1)));
}

TakeJournal::~TakeJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void TakeJournal::append_from(const CaptureBuffer& buffer, std::chrono::milliseconds sync_every) {
  if (fd_ < 0) return;
  std::vector<float> chunk;
  buffer.read([&](const CaptureBuffer::Reader& s, size_t n) {
    const size_t whole = n - n % channels_;
    if (whole <= written_) return;
    chunk.resize(whole - written_);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = s[written_ + i];
  });
  if (!chunk.empty()) {
    if (int e = write_fully(fd_, chunk.data(), chunk.size() * sizeof(float)); e != 0) {
      journal_log("the crash-safe copy of the take stopped: " + os_error_text(e));
      ::close(fd_);
      fd_ = -1;
      return;
    }
    written_ += chunk.size();
    unsynced_ = true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (unsynced_ && now - last_sync_ >= sync_every) {
    (void)::fdatasync(fd_);
    last_sync_ = now;
    unsynced_ = false;
  }
}

Result<HeldTake> read_journal(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("could not open " + path.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  unsigned char header[kHeaderBytes];
  if (read_fully(fd, header, sizeof header) != 0 ||
      std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return err(path.string() + " is not a take journal");
  HeldTake take;
  take.channels = get_u32(header + 8);
  take.sample_rate = get_u32(header + 12);
  if (take.channels == 0 || take.channels > 1024 || take.sample_rate == 0)
    return err(path.string() + " has a damaged header");
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return err("could not read " + path.string() + ": " + std::strerror(errno));
  const uintmax_t size = st.st_size > 0 ? static_cast<uintmax_t>(st.st_size) : 0;
  const uintmax_t samples = size < kHeaderBytes ? 0 : (size - kHeaderBytes) / sizeof(float);
  take.samples.resize(static_cast<size_t>(samples - samples % take.channels));
  if (read_fully(fd, take.samples.data(), take.samples.size() * sizeof(float)) != 0)
    return err("could not read " + path.string());
  return take;
}

size_t recover_takes(Recorder& r, media::SourceRegistry& registry,
                     const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && e.path().extension() == kExtension) found.push_back(e.path());
  std::sort(found.begin(), found.end());  // by start stamp
  size_t recovered = 0;
  for (const auto& path : found) {
    // A journal whose process still runs belongs to a recording in progress elsewhere.
    const std::string stem = path.stem().string();
    if (auto dash = stem.rfind('-'); dash != std::string::npos) {
      const std::string pid = stem.substr(dash + 1);
      if (pid != std::to_string(::getpid()) && std::filesystem::exists("/proc/" + pid, ec)) continue;
    }
    auto take = read_journal(path);
    if (!take.ok()) {
      journal_log("left alone: " + take.error());
      continue;
    }
    if (take->samples.empty()) {
      std::filesystem::remove(path, ec);
      continue;
    }
    const size_t frames = take->samples.size() / take->channels;
    const uint32_t rate = take->sample_rate;
    auto saved = save_take(r, registry, std::move(*take));
    if (saved.ok()) {
      std::filesystem::remove(path, ec);
      journal_log("recovered a take of " + std::to_string(frames / std::max<uint32_t>(rate, 1)) +
                  " s that was still recording when the application ended");
      ++recovered;
    } else {
      // Held in memory: the journal stays until the held take is saved or discarded.
      hold_journal(r, path);
      journal_log("a recovered take could not be saved and is held: " + saved.error());
      ++recovered;
    }
  }
  return recovered;
}

void start_take_recovery(std::shared_ptr<Recorder> r,
                         std::shared_ptr<media::SourceRegistry> registry) {
  auto dir = journal_dir();
  if (!dir.ok()) return;
  // pending_take waits while the marker counts this recovery.
  r->take_unplaced_marker.fetch_add(1);
  auto t = spawn_thread("morvane-takes", [r, registry, dir = *dir] {
    try {
      recover_takes(*r, *registry, dir);
    } catch (const std::exception& e) {
      journal_log(std::string("take recovery failed: ") + e.what());
    }
    r->take_unplaced_marker.fetch_sub(1);
  });
  if (t.ok())
    t->detach();
  else
    r->take_unplaced_marker.fetch_sub(1);
}

}  // namespace morvane::recording
