#include "mcp_host/host.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>

#include "app/folders.hpp"
#include "app/json_write.hpp"
#include "app/runtime.hpp"
#include "app/utf8.hpp"
#include "mcp_host/clients.hpp"
#include "mcp_host/connection_file.hpp"
#include "mcp_host/token.hpp"

namespace morvane::mcp_host {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

const char* state_text(McpStateKind k) {
  switch (k) {
    case McpStateKind::Off: return "off";
    case McpStateKind::Starting: return "starting";
    case McpStateKind::Listening: return "listening";
    case McpStateKind::PortInUse: return "portInUse";
    case McpStateKind::Error: return "error";
  }
  return "off";
}

enum class BindOutcome { Bound, InUse, Permission, Other };

struct Bound {
  BindOutcome outcome = BindOutcome::Other;
  std::optional<tcp::acceptor> listener;
  std::string reason;
};

Bound bind_listener(uint16_t port) {
  Bound b;
  tcp::acceptor acceptor(task_pool().get_executor());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Opened close-on-exec, so no process started while it listens (a file manager, the web
  // view's processes) keeps the port after Morvane quits or accepts connections meant for it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) ec = boost::system::error_code(errno, boost::system::system_category());
  else acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec && fd >= 0) ::close(fd);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) {
    b.outcome = BindOutcome::Bound;
    b.listener.emplace(std::move(acceptor));
    return b;
  }
  b.reason = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  if (ec == asio::error::address_in_use) b.outcome = BindOutcome::InUse;
  else if (ec == asio::error::access_denied || ec.value() == EPERM) b.outcome = BindOutcome::Permission;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return b;
}

void schedule_retry(const std::shared_ptr<McpHost>& host) {
  auto timer = std::make_shared<asio::steady_timer>(task_pool().get_executor(), host->options.retry_delay);
  std::weak_ptr<McpHost> weak = host;
  timer->async_wait([timer, weak](boost::system::error_code) {
    spawn_blocking([weak] {
      std::shared_ptr<McpHost> h = weak.lock();
      if (!h) return;
      {
        std::lock_guard lk(h->control);
        h->retry_scheduled = false;
        if (!h->enabled || h->stop_signal || h->state.kind != McpStateKind::PortInUse) return;
      }
      start_mcp_host(h);
    });
  });
}

std::string load_key(McpHost& host) { return load_or_create_token(*host.rpc, *host.store, host.key_load); }

// Reaches the page's window "main" for tool calls.
class ShellUiBridge : public UiBridge {
 public:
  explicit ShellUiBridge(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}
  Status call(const McpToolCall& c) override {
    std::shared_ptr<Shell> shell = shell_.lock();
    if (!shell) return err("no open window");
    json::Writer w;
    w.begin_object().key("callId").string(c.call_id).key("name").string(c.name).key("arguments");
    w.raw(c.arguments.dump(-1, ' ', false, json::Value::error_handler_t::replace)).end_object();
    return shell->emit_to("main", "mcp://call", w.take());
  }
  void cancel(const std::string& call_id) override {
    if (std::shared_ptr<Shell> shell = shell_.lock()) {
      json::Writer w;
      w.begin_object().key("callId").string(call_id).end_object();
      (void)shell->emit_to("main", "mcp://cancel", w.take());
    }
  }

 private:
  std::weak_ptr<Shell> shell_;
};

}  // namespace

McpHost::McpHost(Context app, std::shared_ptr<McpRpc> rpc, McpSettings settings, std::shared_ptr<SecretStore> store,
                 HostOptions options)
    : app(std::move(app)),
      rpc(std::move(rpc)),
      store(std::move(store)),
      options(std::move(options)),
      enabled(settings.enabled),
      allow_chat_publish(settings.allow_chat_approved_publish) {}

uint16_t McpHost::port() const { return bound_port ? bound_port : options.port; }

void start_mcp_host(const std::shared_ptr<McpHost>& host) {
  {
    std::lock_guard lk(host->control);
    if (host->stop_signal || !host->enabled) return;
    host->state = {McpStateKind::Starting, {}};
  }
  emit_mcp_status(*host);
  std::string key = load_key(*host);
  Bound bound = bind_listener(host->options.port);

  bool listening = false;
  bool retry = false;
  uint16_t port = 0;
  std::shared_ptr<StopSignal> started;
  {
    std::lock_guard lk(host->control);
    if (!host->enabled && !host->stop_signal) {
      host->state = {McpStateKind::Off, {}};
    } else if (host->stop_signal) {
      // Another start won; this socket closes with `bound`.
    } else {
      switch (bound.outcome) {
        case BindOutcome::Bound: {
          auto stop = std::make_shared<StopSignal>();
          host->bound_port = bound.listener->local_endpoint().port();
          serve_mcp(task_pool().get_executor(), std::move(*bound.listener), host->rpc, stop, host->options.server);
          host->stop_signal = stop;
          started = stop;
          host->state = {McpStateKind::Listening, {}};
          listening = true;
          port = host->bound_port;
          break;
        }
        case BindOutcome::InUse:
          host->state = {McpStateKind::PortInUse, {}};
          break;
        case BindOutcome::Permission:
        case BindOutcome::Other:
          std::fprintf(stderr, "[mcp] could not listen on 127.0.0.1:%u: %s\n", host->options.port, bound.reason.c_str());
          host->state = {McpStateKind::Error, bound.outcome == BindOutcome::Permission ? "permission" : "other"};
          break;
      }
    }
    if (!listening && host->state.kind == McpStateKind::PortInUse && !host->retry_scheduled) {
      host->retry_scheduled = true;
      retry = true;
    }
  }
  if (retry) schedule_retry(host);
  if (listening && host->options.dir) {
    write_connection_file(*host->options.dir, port, key);
    // Turned off while the file was being written: it must not outlive the server.
    std::lock_guard lk(host->control);
    if (host->stop_signal != started && !host->enabled) ::unlink((*host->options.dir / kConnectionFile).c_str());
  }
  emit_mcp_status(*host);
}

void spawn_mcp_server(const std::shared_ptr<McpHost>& host) {
  spawn_blocking([host] { start_mcp_host(host); });
}

void mcp_host_stop(McpHost& host, bool keep_connection_file) {
  std::shared_ptr<StopSignal> stop;
  {
    std::lock_guard lk(host.control);
    host.state = {McpStateKind::Off, {}};
    stop = std::move(host.stop_signal);
    host.stop_signal.reset();
    host.bound_port = 0;
  }
  if (stop) stop->fire();
  fail_pending_calls(*host.rpc, kTurnedOffText);
  clear_sessions(*host.rpc);
  if (!keep_connection_file && host.options.dir) ::unlink((*host.options.dir / kConnectionFile).c_str());
}

Result<std::string> mcp_host_set_enabled(const std::shared_ptr<McpHost>& host, bool enabled) {
  {
    std::lock_guard lk(host->control);
    if (!host->options.dir) return err("mcpErr.storage");
    MV_TRY_STATUS(write_mcp_settings(*host->options.dir, McpSettings{enabled, host->allow_chat_publish}));
    host->enabled = enabled;
  }
  if (!enabled) {
    mcp_host_stop(*host, false);
    emit_mcp_status(*host);
  } else {
    start_mcp_host(host);
  }
  return mcp_status_json(*host);
}

Result<std::string> mcp_set_allow_chat_publish(McpHost& host, bool allowed) {
  {
    std::lock_guard lk(host.control);
    if (!host.options.dir) return err("mcpErr.storage");
    MV_TRY_STATUS(write_mcp_settings(*host.options.dir, McpSettings{host.enabled, allowed}));
    host.allow_chat_publish = allowed;
  }
  emit_mcp_status(host);
  return mcp_status_json(host);
}

std::string mcp_connection_info(McpHost& host) {
  std::string key = load_key(host);
  uint16_t port;
  {
    std::lock_guard lk(host.control);
    port = host.port();
  }
  std::optional<std::filesystem::path> helper = helper_path();
  json::Writer w;
  w.begin_object().key("endpoint").string(endpoint_text(port)).key("transport").string("http");
  w.key("token").string(key).key("helperPath");
  if (helper) w.string(lossy_utf8(helper->string()));
  else w.null();
  return w.end_object().take();
}

Result<std::string> mcp_rotate_token(McpHost& host) {
  std::string key = new_mcp_token();
  {
    // A first load in progress must not put its key back over the new one.
    std::lock_guard lk(host.key_load);
    if (host.store->write(key) != SecretWrite::Stored) return err("mcpErr.storage");
    set_token(*host.rpc, key);
  }
  clear_sessions(*host.rpc);
  bool listening;
  uint16_t port;
  {
    std::lock_guard lk(host.control);
    listening = host.state.kind == McpStateKind::Listening;
    port = host.port();
  }
  if (listening && host.options.dir) write_connection_file(*host.options.dir, port, key);
  emit_mcp_status(host);
  return mcp_status_json(host);
}

std::string mcp_status_json(McpHost& host) {
  std::lock_guard lk(host.control);
  size_t tools = 0;
  bool ready = false;
  {
    std::shared_lock reg(host.rpc->registry_m);
    if (host.rpc->registry) {
      ready = true;
      tools = host.rpc->registry->tools.size();
    }
  }
  std::optional<std::filesystem::path> helper = helper_path();
  json::Writer w;
  w.begin_object();
  w.key("supported").boolean(true);
  w.key("enabled").boolean(host.enabled);
  w.key("state").string(state_text(host.state.kind));
  w.key("port").uinteger(host.port());
  w.key("endpoint").string(endpoint_text(host.port()));
  w.key("transport").string("http");
  if (host.state.kind == McpStateKind::Error) w.key("message").string(host.state.message);
  w.key("allowChatApprovedPublish").boolean(host.allow_chat_publish);
  w.key("toolsRegistered").uinteger(tools);
  w.key("runtimeReady").boolean(ready);
  w.key("canInstall").boolean(helper.has_value());
  w.key("canAddWithPanel").boolean(false);
  w.key("temporaryLocation").boolean(temporary_location());
  if (helper) w.key("helperPath").string(lossy_utf8(helper->string()));
  return w.end_object().take();
}

void emit_mcp_status(McpHost& host) {
  if (host.app.shell) host.app.shell->emit_to_all("mcp://status", mcp_status_json(host));
}

uint16_t bridge_port(const char* from_env) noexcept {
  if (!from_env || !*from_env) return kMcpPort;
  uint32_t port = 0;
  for (const char* c = from_env; *c; ++c) {
    if (*c < '0' || *c > '9' || port > 65535) {
      port = 0;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(*c - '0');
  }
  if (port == 0 || port > 65535) {
    std::fprintf(stderr, "[morvane mcp] MORVANE_MCP_PORT is not a port number; listening on %u\n",
                 static_cast<unsigned>(kMcpPort));
    return kMcpPort;
  }
  return static_cast<uint16_t>(port);
}

void bridge_start(const Context& ctx, const McpSettings& settings) {
  if (!ctx.states) return;
  auto rpc = std::make_shared<McpRpc>(kVersion, std::make_shared<ShellUiBridge>(ctx.shell));
  HostOptions options;
  options.port = bridge_port(std::getenv("MORVANE_MCP_PORT"));
  Result<std::filesystem::path> dir = mcp_dir();
  if (dir.ok()) options.dir = *dir;
  auto store = dir.ok() ? default_secret_store(*dir) : default_secret_store(std::filesystem::path());
  auto host = std::make_shared<McpHost>(ctx, rpc, settings, store, options);
  ctx.states->manage(host);
  if (settings.enabled) spawn_mcp_server(host);
}

void bridge_page_reloading(const Context& ctx) {
  std::shared_ptr<McpHost> host = ctx.states ? ctx.states->get<McpHost>() : nullptr;
  if (host) fail_pending_tool_calls(*host->rpc);
}

void bridge_exit(const Context& ctx) {
  std::shared_ptr<McpHost> host = ctx.states ? ctx.states->get<McpHost>() : nullptr;
  if (host) mcp_host_stop(*host, true);
}

}  // namespace morvane::mcp_host
