#include "recording/devices.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/folders.hpp"
#include "app/threads.hpp"

extern char** environ;

namespace morvane::recording {
namespace {

using audio_io::MicStatus;

// The answer slot of one access request: the first answer wins; `closed` once the layer let go
// of the completion without answering.
struct AccessSlot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool closed = false;
};

// Held by the completion handler; when the layer releases the handler unanswered, the waiter
// stops waiting.
struct AccessSender {
  explicit AccessSender(std::shared_ptr<AccessSlot> s) : slot(std::move(s)) {}
  AccessSender(const AccessSender&) = delete;
  AccessSender& operator=(const AccessSender&) = delete;
  std::shared_ptr<AccessSlot> slot;
  void send(bool granted) {
    std::lock_guard lk(slot->m);
    if (!slot->answer) slot->answer = granted;
    slot->cv.notify_all();
  }
  ~AccessSender() {
    std::lock_guard lk(slot->m);
    slot->closed = true;
    slot->cv.notify_all();
  }
};

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool ensure_mic_access(audio_io::Host& host, std::chrono::milliseconds wait) {
  switch (host.mic_status()) {
    case MicStatus::Authorized:
      return true;
    case MicStatus::Restricted:
    case MicStatus::Denied:
      return false;
    default:
      break;
  }
  auto slot = std::make_shared<AccessSlot>();
  {
    auto sender = std::make_shared<AccessSender>(slot);
    host.request_mic_access([sender](bool granted) { sender->send(granted); });
  }
  std::unique_lock lk(slot->m);
  slot->cv.wait_for(lk, wait, [&] { return slot->answer.has_value() || slot->closed; });
  if (slot->answer) return *slot->answer;
  lk.unlock();
  return host.mic_status() == MicStatus::Authorized;
}

Result<audio_io::DevicePtr> find_input_device(audio_io::Host& host,
                                              const std::optional<std::string>& name) {
  if (!name) {
    audio_io::DevicePtr d = host.default_input_device();
    if (!d) return err(kNoInputDevice);
    return d;
  }
  auto list = host.devices();
  if (!list.ok()) return err(kMicMissing);
  for (const auto& d : *list) {
    if (!d || !d->is_input()) continue;
    auto n = d->name();
    if (n.ok() && *n == *name) return d;
  }
  return err(kMicMissing);
}

std::vector<std::string> input_device_names(audio_io::Host& host) {
  std::vector<std::string> out;
  if (host.mic_status() != MicStatus::Authorized) return out;
  auto list = host.devices();
  if (!list.ok()) return out;
  for (const auto& d : *list) {
    if (!d || !d->is_input()) continue;
    auto n = d->name();
    if (n.ok()) out.push_back(*n);
  }
  return out;
}

std::optional<std::vector<std::string>> sound_settings_argv(const char* path_env) {
  // GNOME's settings open on their sound page; pavucontrol's fourth tab lists input devices.
  static const std::vector<std::vector<std::string>> kCandidates = {
      {"gnome-control-center", "sound"},
      {"pavucontrol", "--tab=4"},
  };
  if (!path_env) return std::nullopt;
  for (const auto& argv : kCandidates) {
    std::stringstream dirs(path_env);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty() || dir[0] != '/') continue;  // only absolute folders of PATH
      std::string full = dir + "/" + argv[0];
      if (executable_file(full)) {
        std::vector<std::string> out = argv;
        out[0] = full;
        return out;
      }
    }
  }
  return std::nullopt;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return err("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return err(os_error_text(rc));
  // The settings window outlives the call; a small thread collects its exit status.
  auto reaper = spawn_thread("", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper.ok()) reaper->detach();
  return {};
}

}  // namespace morvane::recording
