#include "app/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "app/threads.hpp"

namespace morvane {
namespace {

unsigned cores() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

boost::asio::thread_pool& task_pool() {
  static auto* pool = new boost::asio::thread_pool(cores());
  return *pool;
}

boost::asio::thread_pool& blocking_pool() {
  // Jobs wait on files and child processes; a generous fixed size keeps one slow job from
  // starving the others.
  static auto* pool = new boost::asio::thread_pool(std::max(16u, cores() * 4));
  return *pool;
}

void spawn_task(std::function<void()> task) {
  boost::asio::post(task_pool(), [t = std::move(task)] {
    static thread_local bool named = [] {
      set_current_thread_name("morvane-task");
      return true;
    }();
    (void)named;
    t();
  });
}

void spawn_blocking(std::function<void()> work) {
  boost::asio::post(blocking_pool(), [w = std::move(work)] {
    static thread_local bool named = [] {
      set_current_thread_name("morvane-blocking");
      return true;
    }();
    (void)named;
    w();
  });
}

}  // namespace morvane
