// A private data folder per test: XDG_DATA_HOME points into a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/folders.hpp"

namespace morvane::testing {

class DataHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array;
    // afterwards it holds the name of the folder that was made.
    char tmpl[] = "/tmp/morvane-project-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
    // Only work is created below. data and recovery stay bare paths, so a test can tell whether a
    // command made them.
    data = root / "xdg" / kBundleId;
    recovery = data / "Recovery";
    work = root / "work";
    std::filesystem::create_directories(work);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // nullopt means the file could not be opened, which is distinct from an empty file.
  static std::optional<std::string> slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // lstat does not follow links, so a dangling link still counts as present.
  static bool present(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::filesystem::path root, data, recovery, work;
};

}  // namespace morvane::testing
