// Makes every permission copy of the writers fail with `error`, as a file system without
// permission bits answers (an SMB or MTP mount answers ENOTSUP), for as long as it lives.
#pragma once

#include <cerrno>

#include "app/fd_io.hpp"

namespace morvane::testing {

class ScopedRefusedFchmod {
 public:
  explicit ScopedRefusedFchmod(int error) {
    code() = error;
    set_fchmod_for_tests([](int, mode_t) {
      errno = code();
      return -1;
    });
  }
  ~ScopedRefusedFchmod() { set_fchmod_for_tests(nullptr); }
  ScopedRefusedFchmod(const ScopedRefusedFchmod&) = delete;
  ScopedRefusedFchmod& operator=(const ScopedRefusedFchmod&) = delete;

 private:
  static int& code() {
    static int c = 0;
    return c;
  }
};

}  // namespace morvane::testing
