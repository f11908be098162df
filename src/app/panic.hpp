// Panics: unrecoverable failures of one thread. `panic` runs the installed hooks (standard
// error, "panic.log") and throws `PanicError`, which unwinds to the thread's or job's boundary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace morvane {

struct PanicInfo {
  std::string message;        // "<non-string panic payload>" when there was no text
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
};

class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& m) : std::runtime_error(m) {}
};

using PanicHook = std::function<void(const PanicInfo&)>;

[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());

// Runs the hooks for a failure that was caught at a boundary (an exception from a thread body).
void report_panic(const PanicInfo& info);

// Builds the record appended to "panic.log" for a panic at `secs` on thread `thread_name`.
std::string panic_record(const PanicInfo& info, const std::string& thread_name, uint64_t secs);

// Takes out the current hook and installs one that writes the record to standard error and
// appends it to `dir`/"panic.log", then calls the previous hook.
void install_panic_hook(const std::filesystem::path& dir);

// Replaces the hook chain (tests); answers the hook that was installed.
PanicHook set_panic_hook(PanicHook hook);

// Seconds since 1970 (0 when the clock is set earlier); tests can fix the clock.
uint64_t unix_seconds();
void set_clock_for_tests(std::function<uint64_t()> clock);

}  // namespace morvane
