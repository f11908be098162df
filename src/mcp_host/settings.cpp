#include "mcp_host/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/json_read.hpp"
#include "mcp_host/atomic_write.hpp"

namespace morvane::mcp_host {
namespace {

Result<bool> flag(const json::Value& v, const char* name) {
  if (!v.is_boolean()) return err(json::invalid_type(v, "a boolean") + " for `" + name + "`");
  return v.get<bool>();
}

}  // namespace

Result<std::filesystem::path> mcp_dir() {
  MV_TRY(std::filesystem::path dir, app_data_dir());
  return dir / "mcp";
}

Result<McpSettings> parse_mcp_settings(std::string_view text) {
  MV_TRY(json::Value v, json::parse(text, /*refuse_duplicates=*/true));
  McpSettings s;
  if (v.is_object()) {
    if (auto it = v.find("enabled"); it != v.end()) {
      MV_TRY(s.enabled, flag(*it, "enabled"));
    }
    if (auto it = v.find("allowChatApprovedPublish"); it != v.end()) {
      MV_TRY(s.allow_chat_approved_publish, flag(*it, "allowChatApprovedPublish"));
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > 2) return err("invalid length " + std::to_string(v.size()) + ", expected 2 elements");
    if (v.size() > 0) {
      MV_TRY(s.enabled, flag(v[0], "enabled"));
    }
    if (v.size() > 1) {
      MV_TRY(s.allow_chat_approved_publish, flag(v[1], "allowChatApprovedPublish"));
    }
    return s;
  }
  return err(json::invalid_type(v, "struct McpSettings"));
}

std::string settings_text(const McpSettings& s) {
  auto flag_text = [](bool b) { return b ? "true" : "false"; };
  return std::string("{\n  \"enabled\": ") + flag_text(s.enabled) +
         ",\n  \"allowChatApprovedPublish\": " + flag_text(s.allow_chat_approved_publish) + "\n}";
}

Status write_mcp_settings(const std::filesystem::path& dir, const McpSettings& s) {
  if (!atomic_write(dir / "settings.json", settings_text(s)).ok()) return err("mcpErr.storage");
  return {};
}

McpSettings read_mcp_settings(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "settings.json";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::optional<std::string> text = read_whole_file(file);
  if (!text) return McpSettings{false, false};
  Result<McpSettings> parsed = parse_mcp_settings(*text);
  return parsed.ok() ? *parsed : McpSettings{false, false};
}

McpSettings read_mcp_settings() {
  Result<std::filesystem::path> dir = mcp_dir();
  return dir.ok() ? read_mcp_settings(*dir) : McpSettings{};
}

}  // namespace morvane::mcp_host
