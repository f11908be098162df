// The bridge host: whether the local assistant server runs, its state, the user's two settings
// and their file, the key, the connection file, and the status the page shows.
//
// One `McpHost` per process, made by start-up and kept as managed state. `control` guards the
// state, the stop signal, the settings and the retry mark; it is taken before the tool
// registry's lock and never held while waiting on the secret store, a socket or a timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/command.hpp"
#include "mcp_host/http/server.hpp"
#include "mcp_host/rpc/rpc.hpp"
#include "mcp_host/secret_store.hpp"
#include "mcp_host/settings.hpp"

namespace morvane::mcp_host {

inline constexpr uint16_t kMcpPort = 47325;
inline constexpr const char* kTurnedOffText =
    "AI access was turned off in Morvane. Ask the user to turn it on again in Settings (Inställningar) → AI.";

enum class McpStateKind { Off, Starting, Listening, PortInUse, Error };

struct McpState {
  McpStateKind kind = McpStateKind::Off;
  std::string message;  // "permission" or "other" for Error
};

// The port the window's bridge listens on: `MORVANE_MCP_PORT` when it holds a port number
// (1-65535, digits only), so a test's window can listen beside a Morvane that holds the default;
// the default otherwise.
uint16_t bridge_port(const char* from_env) noexcept;

struct HostOptions {
  uint16_t port = kMcpPort;  // 0 takes a free port (tests)
  std::chrono::milliseconds retry_delay{5000};
  ServerOptions server;
  // The bridge's folder; none: no data folder.
  std::optional<std::filesystem::path> dir;
};

class McpHost {
 public:
  McpHost(Context app, std::shared_ptr<McpRpc> rpc, McpSettings settings, std::shared_ptr<SecretStore> store,
          HostOptions options = {});

  const Context app;
  const std::shared_ptr<McpRpc> rpc;
  const std::shared_ptr<SecretStore> store;
  const HostOptions options;

  std::mutex control;
  McpState state;
  std::shared_ptr<StopSignal> stop_signal;
  bool enabled = false;
  bool allow_chat_publish = true;
  bool retry_scheduled = false;
  uint16_t bound_port = 0;  // the listening port while a server runs

  std::mutex key_load;  // serializes first loads of the key

  // The port the status and the connection file report.
  uint16_t port() const;
};

// Starts the server when it is enabled and not running: loads the key, binds 127.0.0.1, starts
// the accept loop, writes "connection.json"; on a held port, retries every `retry_delay`.
// Blocking (the key load may wait on the secret store).
void start_mcp_host(const std::shared_ptr<McpHost>& host);
// The same on the blocking pool, returning at once.
void spawn_mcp_server(const std::shared_ptr<McpHost>& host);
// Stops the server: waiting tool calls get the turned-off text, sessions are emptied, and
// "connection.json" is deleted unless it is to be kept (exit).
void mcp_host_stop(McpHost& host, bool keep_connection_file);

Result<std::string> mcp_host_set_enabled(const std::shared_ptr<McpHost>& host, bool enabled);
Result<std::string> mcp_set_allow_chat_publish(McpHost& host, bool allowed);
// {"endpoint","transport","token","helperPath"}; loads or makes the key first.
std::string mcp_connection_info(McpHost& host);
// A new key: stored first ("mcpErr.storage" and nothing changed when it cannot be), then in use;
// sessions emptied, "connection.json" rewritten while listening. Answers the status.
Result<std::string> mcp_rotate_token(McpHost& host);

std::string mcp_status_json(McpHost& host);
void emit_mcp_status(McpHost& host);

// The lifecycle's hooks: the host from the stored settings at start-up, the page's reload, exit.
void bridge_start(const Context& ctx, const McpSettings& settings);
void bridge_page_reloading(const Context& ctx);
void bridge_exit(const Context& ctx);

}  // namespace morvane::mcp_host
