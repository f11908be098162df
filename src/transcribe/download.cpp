#include "transcribe/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/jobs.hpp"
#include "net/http_client.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_digest.hpp"

namespace fs = std::filesystem;

namespace morvane::transcribe {
namespace {

// One download per model at a time. The first request for a model fetches it; a request that
// comes while it runs (a reloaded page asking again) joins it: it hears the same progress and
// takes the same outcome. When the fetching request is cancelled its download stops, and a
// joined request that still waits starts the download again from the beginning.
struct Flight {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, Channel>> listeners;  // the joined requests' channels
  std::optional<float> progress;                         // the last one reported, for joiners
  bool done = false;
  Status result;
};

struct Flights {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Flight>> by_model;
  uint64_t next_listener = 1;
};

Flights& flights() {
  static Flights f;
  return f;
}

// Writes the body into the part file and reports each chunk to every waiting request.
class PartFile : public net::BodySink {
 public:
  PartFile(fs::path path, const Channel& channel, Flight& flight)
      : path_(std::move(path)), channel_(channel), flight_(flight) {}
  ~PartFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status begin(const net::ResponseHead& head) override {
    if (head.content_length && *head.content_length > 0) total_ = *head.content_length;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return err("create file: " + os_error_text(errno));
    return {};
  }

  Status write(std::span<const char> chunk) override {
    if (int e = write_fully(fd_, chunk.data(), chunk.size())) return err("write: " + os_error_text(e));
    done_ += chunk.size();
    float progress = -1.0f;
    if (total_)
      progress = std::min(static_cast<float>(done_) / static_cast<float>(total_), 0.999f) * 100.0f;
    emit_progress(channel_, progress, "download-model");
    std::vector<Channel> others;
    {
      std::lock_guard lk(flight_.m);
      flight_.progress = progress;
      for (const auto& [id, ch] : flight_.listeners) others.push_back(ch);
    }
    for (const Channel& ch : others) emit_progress(ch, progress, "download-model");
    return {};
  }

  bool opened() const { return fd_ >= 0; }

  // Syncs the file, then checks the digest of what is on disk against `expected` and records
  // it beside `final_path`. The file stays open until the rename.
  Status verify(const std::string& expected, const fs::path& final_path, const std::function<bool()>& cancelled) {
    if (int e = sync_fully(fd_)) return err("write: " + os_error_text(e));
    MV_TRY(std::string got, fd_sha256(fd_, cancelled));
    if (!same_digest(got, expected))
      return err("model_checksum_mismatch: expected " + expected + ", got " + got);
    return write_model_record(final_path, fd_, got);
  }

  Status close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return err("write: " + os_error_text(errno));
    return {};
  }

 private:
  fs::path path_;
  const Channel& channel_;
  Flight& flight_;
  int fd_ = -1;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

Status fetch(const SpeechModel& m, const fs::path& final_path, const fs::path& part, Flight& flight,
             const std::function<bool()>& cancelled, const Channel& channel) {
  // Without a digest any file would be taken as the model: refuse rather than trust the network.
  if (m.sha256.empty()) return err("download failed: no checksum configured");
  PartFile file(part, channel, flight);
  net::GetOptions o;
  o.url_kind = "model";
  o.max_redirects = 5;
  o.max_bytes = download_limit(m);
  o.cancelled = cancelled;
  net::GetOutcome r = net::get(m.url, o, file);
  switch (r.fail) {
    case net::FailKind::None:
      break;
    case net::FailKind::Request:
      return err("download failed: " + r.error);
    case net::FailKind::Read:
      return err("read: " + r.error);
    case net::FailKind::TooLarge:
      return err("err.modelTooLarge");
    case net::FailKind::Sink:
      return err(r.error);
    case net::FailKind::Cancelled:
      return err(kCancelled);
  }
  if (!file.opened()) return err("create file: the answer had no body");
  MV_TRY_STATUS(file.verify(m.sha256, final_path, cancelled));
  MV_TRY_STATUS(file.close());
  if (::rename(part.c_str(), final_path.c_str()) != 0) return err("rename: " + os_error_text(errno));
  // Make the rename itself durable; a failure here loses nothing already in place.
  int dir = ::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Runs the download for the request that found no other one running for the model, and
// publishes its outcome to the requests that joined. The part file is gone before the outcome
// is published, so a request that starts the download again never loses its new file to it.
Status lead(const SpeechModel& m, const fs::path& final_path, const std::shared_ptr<Flight>& flight,
            const std::function<bool()>& cancelled, const Channel& channel) {
  fs::path part = part_path(final_path);
  Status s = fetch(m, final_path, part, *flight, cancelled, channel);
  if (!s.ok()) ::unlink(part.c_str());
  {
    Flights& all = flights();
    std::lock_guard lk(all.m);
    all.by_model.erase(m.id);
  }
  {
    std::lock_guard lk(flight->m);
    flight->done = true;
    flight->result = s;
  }
  flight->cv.notify_all();
  return s;
}

// Waits for the running download of the model: its outcome, or none when it was cancelled and
// this request should start the download itself.
std::optional<Status> join(const std::shared_ptr<Flight>& flight, uint64_t listener,
                           const std::function<bool()>& cancelled) {
  std::unique_lock lk(flight->m);
  auto leave = [&] {
    std::erase_if(flight->listeners, [&](const auto& l) { return l.first == listener; });
  };
  while (!flight->done) {
    if (cancelled()) {
      leave();
      return Status(err(kCancelled));
    }
    flight->cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  leave();
  if (!flight->result.ok() && flight->result.error() == kCancelled) return std::nullopt;
  return flight->result;
}

}  // namespace

Status download_model_job(const std::string& model_id, const std::optional<std::string>& job_id,
                          const Channel& channel, const std::shared_ptr<CancelledJobs>& cancelled) {
  std::optional<SpeechModel> m = find_speech_model(model_id);
  if (!m) return err("unknown_model");
  Result<fs::path> dir = models_dir();
  if (!dir.ok()) return err("create dir: " + dir.error());
  if (Status s = create_dirs(*dir); !s.ok()) return err("create dir: " + s.error());
  fs::path final_path = *dir / m->file;
  std::function<bool()> is_cancelled = [&] { return is_job_cancelled(cancelled, job_id); };
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool leading = false;
    uint64_t listener = 0;
    std::optional<float> progress_so_far;
    {
      Flights& all = flights();
      std::lock_guard lk(all.m);
      std::shared_ptr<Flight>& slot = all.by_model[m->id];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leading = true;
      } else {
        listener = all.next_listener++;
        std::lock_guard fl(slot->m);
        slot->listeners.emplace_back(listener, channel);
        progress_so_far = slot->progress;
      }
      flight = slot;
    }
    // A joined request shows how far the download is at once, not only from its next chunk.
    if (progress_so_far) emit_progress(channel, *progress_so_far, "download-model");
    Status s;
    if (leading) {
      s = lead(*m, final_path, flight, is_cancelled, channel);
    } else if (std::optional<Status> joined = join(flight, listener, is_cancelled)) {
      s = std::move(*joined);
    } else {
      continue;
    }
    if (!s.ok()) return s;
    emit_progress(channel, 100.0f, "download-model");
    return {};
  }
}

}  // namespace morvane::transcribe
