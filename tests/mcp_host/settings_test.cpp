#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mcp_host/settings.hpp"

namespace morvane::mcp_host {
namespace {

TEST(McpSettings, ContentTable) {
  struct Case {
    const char* text;
    std::optional<McpSettings> settings;  // none: not valid
  };
  const Case cases[] = {
      {R"({})", McpSettings{false, true}},
      {R"({"enabled":true})", McpSettings{true, true}},
      {R"({"enabled":true,"allowChatApprovedPublish":false,"other":[1,2]})", McpSettings{true, false}},
      {R"([true,false])", McpSettings{true, false}},
      {R"({"enabled":true,"enabled":false})", std::nullopt},
      {R"({"enabled":"yes"})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"([true,false,true])", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"enabled":true)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<McpSettings> r = parse_mcp_settings(c.text);
    if (c.settings) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.settings) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
}

TEST(McpSettings, FileOutcomes) {
  char tmpl[] = "/tmp/morvane-mcp-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  // No file: the defaults.
  EXPECT_EQ(read_mcp_settings(dir), (McpSettings{false, true}));
  EXPECT_EQ(read_mcp_settings(dir / "missing"), (McpSettings{false, true}));
  // A valid file.
  std::ofstream(dir / "settings.json") << R"({"enabled":true})";
  EXPECT_EQ(read_mcp_settings(dir), (McpSettings{true, true}));
  // Invalid content, and a "file" that cannot be read: both off.
  std::ofstream(dir / "settings.json") << R"({"enabled":true,"enabled":true})";
  EXPECT_EQ(read_mcp_settings(dir), (McpSettings{false, false}));
  std::filesystem::remove(dir / "settings.json");
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_EQ(read_mcp_settings(dir), (McpSettings{false, false}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvane::mcp_host
