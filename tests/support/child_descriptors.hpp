// What a child process inherits: the descriptors of a process started now, and the same while a
// reader of this process holds a file open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace morvane::testing {

// Where the descriptors of a process started now lead (readlink of each).
inline std::set<std::string> descriptors_of_a_child() {
  std::set<std::string> out;
  FILE* p = ::popen("for f in /proc/$$/fd/*; do readlink \"$f\"; done", "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out.insert(s);
  }
  ::pclose(p);
  return out;
}

// Whether this process holds a descriptor leading to `path`.
inline bool this_process_holds(const std::filesystem::path& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(e.path(), ignored) == path) return true;
  }
  return false;
}

struct HeldRead {
  bool parent_held = false;          // the reader's descriptor was seen open in this process
  std::set<std::string> child;       // where a child's descriptors led meanwhile
};

// Makes `path` a FIFO and runs `read` (which opens and reads `path`) on a thread. While that
// read holds the FIFO open, waiting for bytes, a child process is started and its descriptors
// listed; then `bytes` are written, the FIFO closed and the thread joined.
inline HeldRead descriptors_of_a_child_during(const std::filesystem::path& path,
                                              const std::function<void()>& read,
                                              const std::string& bytes) {
  HeldRead out;
  if (::mkfifo(path.c_str(), 0600) != 0) return out;
  std::thread reader(read);
  const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader's open
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(out.parent_held = this_process_holds(path)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.child = descriptors_of_a_child();
  if (w >= 0) {
    if (!bytes.empty()) (void)!::write(w, bytes.data(), bytes.size());
    ::close(w);
  }
  reader.join();
  return out;
}

}  // namespace morvane::testing
