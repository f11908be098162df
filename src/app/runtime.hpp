// The process-wide asynchronous runtime: a task pool for command tasks and a blocking pool for
// the heavy work of jobs. Created on first use, never torn down while the process runs.
#pragma once

#include <functional>

namespace boost::asio {
class thread_pool;
}

namespace morvane {

// Runs `task` on the task pool. Never blocks the caller.
void spawn_task(std::function<void()> task);
// Runs `work` on the blocking pool, whose threads may wait on I/O or compute for long.
void spawn_blocking(std::function<void()> work);

// The pools themselves, for code that needs an executor (timers, sockets).
boost::asio::thread_pool& task_pool();
boost::asio::thread_pool& blocking_pool();

}  // namespace morvane
