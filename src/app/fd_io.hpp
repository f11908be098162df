// Whole writes and syncs on file descriptors, for every writer that must not lose bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane {

// Writes all `n` bytes, continuing after short writes and EINTR; answers 0, or the errno of the
// failure (EIO when the system wrote nothing without saying why).
int write_fully(int fd, const void* data, size_t n) noexcept;
// Reads exactly `n` bytes, continuing after short reads and EINTR; answers 0, the errno of the
// failure, or ENODATA when the file ends first.
int read_fully(int fd, void* data, size_t n) noexcept;
// The whole file, read through a descriptor no child process inherits (O_CLOEXEC); none when it
// cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// fsync, retried on EINTR; answers 0 or the errno.
int sync_fully(int fd) noexcept;

// Gives a new file the permission bits of the file it replaces (`mode`, 07777 bits). Best effort
// where the file system has no permission bits to set (network shares, phones, FAT: ENOTSUP,
// EPERM, ENOSYS): the file then keeps the bits it was created with, which callers make private
// (0600), so a refusal never makes a file more open than asked. Answers 0, or the errno of any
// other failure.
int copy_mode(int fd, unsigned mode) noexcept;

// Tests: replaces fchmod(2) for copy_mode (nullptr restores it).
using FchmodFn = int (*)(int fd, mode_t mode);
void set_fchmod_for_tests(FchmodFn fn) noexcept;

}  // namespace morvane
