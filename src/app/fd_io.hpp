// Whole writes and syncs on file descriptors, for every writer that must not lose bytes.
#pragma once

#include <cstddef>

namespace morvane {

// Writes all `n` bytes, continuing after short writes and EINTR; answers 0, or the errno of the
// failure (EIO when the system wrote nothing without saying why).
int write_fully(int fd, const void* data, size_t n) noexcept;
// fsync, retried on EINTR; answers 0 or the errno.
int sync_fully(int fd) noexcept;

}  // namespace morvane
