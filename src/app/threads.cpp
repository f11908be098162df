#include "app/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "app/panic.hpp"

namespace morvane {
namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

struct StartArgs {
  std::string name;
  std::function<void()> fn;
};

void run_body(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PanicError&) {
    // Already reported where it was raised.
  } catch (const std::exception& e) {
    report_panic(PanicInfo{e.what(), "<unknown>", 0, 0});
  } catch (...) {
    report_panic(PanicInfo{"<non-string panic payload>", "<unknown>", 0, 0});
  }
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  t_name = name;
  t_named = !name.empty();
  if (t_named) {
    std::string kernel = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel.c_str());
  }
}

bool is_main_thread() { return getpid() == static_cast<pid_t>(syscall(SYS_gettid)); }

std::string current_thread_name() {
  if (t_named) return t_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

Result<std::thread> spawn_thread(std::string name, std::function<void()> fn, size_t stack_size) {
  if (stack_size == 0) {
    try {
      return std::thread([name = std::move(name), fn = std::move(fn)] {
        if (!name.empty()) set_current_thread_name(name);
        run_body(fn);
      });
    } catch (const std::system_error& e) {
      return err(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")");
    }
  }
  // std::thread cannot take a stack size: start a pthread that runs the body, and hand back a
  // std::thread that waits for it, so callers join or detach as usual.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* args = new StartArgs{std::move(name), std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<StartArgs> a(static_cast<StartArgs*>(p));
        if (!a->name.empty()) set_current_thread_name(a->name);
        run_body(a->fn);
        return nullptr;
      },
      args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    return err(std::string(strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  return std::thread([tid] { pthread_join(tid, nullptr); });
}

}  // namespace morvane
