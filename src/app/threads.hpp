// Named threads. The kernel keeps 15 bytes of a name; the full name is kept for logs and
// panic records.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "app/result.hpp"

namespace morvane {

// Starts `fn` on a new thread called `name` ("" for an unnamed thread). A stack size of 0 takes
// the default. An exception that escapes `fn` is reported through the panic hook and ends only
// that thread. Answers the OS error text when the thread cannot be created.
Result<std::thread> spawn_thread(std::string name, std::function<void()> fn,
                                 size_t stack_size = 0);

// Marks the calling thread with a name (used by pools that start their own threads).
void set_current_thread_name(const std::string& name);
// The full name of the calling thread; "main" for the process's main thread, "<unnamed>"
// for other threads without a name.
std::string current_thread_name();
bool is_main_thread();

}  // namespace morvane
