#include "app/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/threads.hpp"

namespace morvane {
namespace {

std::mutex g_hook_mutex;
std::function<uint64_t()> g_clock;

void default_hook(const PanicInfo& info) {
  std::string s = "thread '" + current_thread_name() + "' panicked at " + info.file + ":" +
                  std::to_string(info.line) + ":" + std::to_string(info.column) + ":\n" +
                  info.message + "\n";
  ::write(2, s.data(), s.size());
}

PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

}  // namespace

uint64_t unix_seconds() {
  if (g_clock) return g_clock();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void set_clock_for_tests(std::function<uint64_t()> clock) { g_clock = std::move(clock); }

std::string panic_record(const PanicInfo& info, const std::string& thread_name, uint64_t secs) {
  std::string r = "[" + std::to_string(secs) + "] thread \"" + thread_name + "\" panicked at " +
                  info.file + ":" + std::to_string(info.line) + ":" +
                  std::to_string(info.column) + ":\n  " + info.message + "\n\n";
  return r;
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lk(g_hook_mutex);
  PanicHook old = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return old;
}

void install_panic_hook(const std::filesystem::path& dir) {
  std::lock_guard lk(g_hook_mutex);
  PanicHook previous = std::move(hook_slot());
  hook_slot() = [dir, previous](const PanicInfo& info) {
    std::string record = panic_record(info, current_thread_name(), unix_seconds());
    std::string to_stderr = record + "\n";
    ::write(2, to_stderr.data(), to_stderr.size());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string file = (dir / "panic.log").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // One write per record, so records from several threads never interleave.
      ssize_t n = ::write(fd, record.data(), record.size());
      (void)n;
      ::close(fd);
    }
    if (previous) previous(info);
  };
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lk(g_hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(info);
}

void panic(std::string message, std::source_location loc) {
  PanicInfo info{message, loc.file_name(), loc.line(), loc.column()};
  report_panic(info);
  throw PanicError(message);
}

}  // namespace morvane
