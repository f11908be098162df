// A private temporary folder per test, with TMPDIR (the PCM folder's base) and XDG_DATA_HOME
// (the sources folder's base) pointed into it so tests never touch the user's folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/folders.hpp"

namespace morvane::media::testing {

class TempEnv {
 public:
  TempEnv() {
    char tmpl[] = "/tmp/morvane-test-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    root_ = d;
    std::filesystem::create_directories(root_ / "tmp");
    save("TMPDIR", (root_ / "tmp").string());
    save("XDG_DATA_HOME", (root_ / "data").string());
  }
  ~TempEnv() {
    for (auto& [k, v, had] : saved_) {
      if (had)
        ::setenv(k.c_str(), v.c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // The PCM files currently in the per-user PCM folder.
  std::vector<std::string> pcm_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(pcm_dir(), ec)) out.push_back(e.path());
    return out;
  }

 private:
  void save(const std::string& key, const std::string& value) {
    const char* old = ::getenv(key.c_str());
    saved_.push_back({key, old ? old : "", old != nullptr});
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  struct Saved {
    std::string key, value;
    bool had;
  };
  std::filesystem::path root_;
  std::vector<Saved> saved_;
};

}  // namespace morvane::media::testing
