#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/targets.hpp"

namespace morvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> kept_inputs(const char* target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(MORVANE_FUZZ_CORPUS) / target)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

void replay(const char* target, int (*fn)(const uint8_t*, size_t)) {
  auto inputs = kept_inputs(target);
  ASSERT_FALSE(inputs.empty()) << target;
  for (const std::string& in : inputs)
    EXPECT_EQ(fn(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
}

// A fault here is a crash or a sanitizer report; each kept input must run through.
TEST(FuzzRegressions, EditGraph) { replay("edit_graph", edit_graph); }
TEST(FuzzRegressions, Release) { replay("release", release); }
TEST(FuzzRegressions, DecodeFlac) { replay("decode_flac", decode_flac); }
TEST(FuzzRegressions, DecodeWav) { replay("decode_wav", decode_wav); }
TEST(FuzzRegressions, DecodeGeneral) { replay("decode_general", decode_general); }
TEST(FuzzRegressions, McpHead) { replay("mcp_head", mcp_head); }

}  // namespace
}  // namespace morvane::fuzz
