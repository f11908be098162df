#include "mcp_host/connection_file.hpp"

#include <unistd.h>

#include <chrono>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/json_read.hpp"
#include "app/json_write.hpp"
#include "app/utf8.hpp"
#include "mcp_host/atomic_write.hpp"

namespace morvane::mcp_host {
namespace fs = std::filesystem;

std::string endpoint_text(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

std::string connection_text(uint16_t port, const std::string& token, const std::optional<std::string>& app_path,
                            int64_t updated_at) {
  std::string s = "{\n  \"version\": 1,\n  \"endpoint\": " + json::quote(endpoint_text(port)) +
                  ",\n  \"port\": " + std::to_string(port) + ",\n  \"token\": " + json::quote(token) +
                  ",\n  \"bundleId\": " + json::quote(kBundleId);
  if (app_path) s += ",\n  \"appPath\": " + json::quote(*app_path);
  s += ",\n  \"updatedAt\": " + std::to_string(updated_at) + "\n}";
  return s;
}

std::optional<std::string> app_path_of(const fs::path& exe) {
  for (fs::path p = exe; !p.empty(); p = p.parent_path()) {
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot) == ".app") return lossy_utf8(p.string());
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

void write_connection_file(const fs::path& dir, uint16_t port, const std::string& token) {
  std::optional<std::string> app;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) app = app_path_of(fs::path(std::string(buf, static_cast<size_t>(n))));
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  (void)atomic_write(dir / kConnectionFile, connection_text(port, token, app, secs < 0 ? 0 : secs));
}

std::optional<ConnectionInfo> read_connection_file(const fs::path& dir) {
  std::optional<std::string> text = read_whole_file(dir / kConnectionFile);
  if (!text) return std::nullopt;
  json::Value v = json::Value::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto endpoint = v.find("endpoint");
  auto port = v.find("port");
  auto token = v.find("token");
  if (endpoint == v.end() || !endpoint->is_string() || port == v.end() || !port->is_number_unsigned() ||
      token == v.end() || !token->is_string() || port->get<uint64_t>() > 65535)
    return std::nullopt;
  return ConnectionInfo{endpoint->get<std::string>(), static_cast<uint16_t>(port->get<uint64_t>()),
                        token->get<std::string>()};
}

}  // namespace morvane::mcp_host
