// The bridge's port: 47325 unless the host is given another. The tests listen on free ports
// only, so a Morvane running on the same machine (which holds 47325) changes nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fake_page.hpp"
#include "http_client.hpp"
#include "mcp_host/clients.hpp"
#include "mcp_host/connection_file.hpp"
#include "mcp_host/host.hpp"
#include "support/child_descriptors.hpp"
#include "support/fake_shell.hpp"

namespace morvane::mcp_host {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct Port : ::testing::Test {
  Port() {
    char tmpl[] = "/tmp/morvane-port-XXXXXX";
    dir = ::mkdtemp(tmpl);
    options.dir = dir / "mcp";
  }
  void make_host(uint16_t port) {
    options.port = port;
    host = std::make_shared<McpHost>(t.ctx(), rpc, McpSettings{false, true}, file_secret_store(dir / "key"), options);
  }
  ~Port() override {
    if (host) mcp_host_stop(*host, false);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  json::Value status() { return json::Value::parse(mcp_status_json(*host)); }

  fs::path dir;
  HostOptions options;
  morvane::testing::TestContext t;
  std::shared_ptr<McpRpc> rpc = std::make_shared<McpRpc>("1.3.5", std::make_shared<testing::FakePage>());
  std::shared_ptr<McpHost> host;
};

// The port every client is told about unless the host is given another; nothing is bound to
// read it.
TEST_F(Port, TheDefaultIs47325) {
  EXPECT_EQ(kMcpPort, 47325);
  EXPECT_EQ(HostOptions{}.port, 47325);
  make_host(HostOptions{}.port);
  EXPECT_EQ(status()["state"], "off");
  EXPECT_EQ(status()["port"], 47325);
  EXPECT_EQ(status()["endpoint"], "http://127.0.0.1:47325/mcp");
}

// The window's port comes from MORVANE_MCP_PORT only when that holds a port number.
TEST(BridgePort, TakenFromTheEnvironmentOnlyWhenItIsAPortNumber) {
  const std::pair<const char*, uint16_t> rows[] = {
      {nullptr, 47325}, {"", 47325},      {"40123", 40123}, {"1", 1},           {"65535", 65535},
      {"0", 47325},     {"65536", 47325}, {"-1", 47325},    {"80 ", 47325},     {"0x50", 47325},
      {"4e4", 47325},   {"99999999999999999999", 47325},
  };
  for (const auto& [text, port] : rows) EXPECT_EQ(bridge_port(text), port) << (text ? text : "(unset)");
}

TEST_F(Port, ListensOnTheLoopbackAddressOnly) {
  make_host(0);
  ASSERT_EQ(json::Value::parse(*mcp_host_set_enabled(host, true))["state"], "listening");
  const uint16_t port = host->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(status()["port"], port);
  EXPECT_EQ(status()["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  std::string key = read_token(*rpc);
  EXPECT_EQ(testing::HttpClient(port).post(key, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  // Another address of the loopback range, or of any other interface, reaches nothing.
  EXPECT_FALSE(testing::HttpClient(port, "127.0.0.2").connected());
}

// The inodes of the TCP sockets whose local port is `port` (the listener and the connections
// it accepted).
std::set<std::string> sockets_on_port(uint16_t port) {
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
      out.insert("socket:[" + inode + "]");
  }
  return out;
}

// A process started while the endpoint listens and serves a kept-alive connection holds none of
// its sockets.
TEST_F(Port, AChildProcessHoldsNoneOfTheEndpointsSockets) {
  make_host(0);
  ASSERT_EQ(json::Value::parse(*mcp_host_set_enabled(host, true))["state"], "listening");
  const uint16_t port = host->port();
  testing::HttpClient client(port);
  testing::HttpReply r = client.post(read_token(*rpc), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.keep_alive);
  const std::set<std::string> endpoint = sockets_on_port(port);
  ASSERT_GE(endpoint.size(), 2u) << "the listener and the connection it accepted";
  const std::set<std::string> child = morvane::testing::descriptors_of_a_child();
  ASSERT_FALSE(child.empty());
  for (const std::string& s : endpoint) EXPECT_EQ(child.count(s), 0u) << s;
}

// Nor does one started while the connection file or an assistant's configuration is being read.
TEST_F(Port, AChildProcessHoldsNoFileTheBridgeIsReading) {
  struct Read {
    const char* name;
    fs::path file;
    std::function<void()> read;
  };
  fs::create_directories(dir / "mcp");
  fs::create_directories(dir / "Claude");
  const Read reads[] = {
      {"connection file", dir / "mcp" / kConnectionFile,
       [&] { (void)read_connection_file(dir / "mcp"); }},
      {"assistant configuration", dir / "Claude" / "claude_desktop_config.json",
       [&] { (void)add_to_claude_config("/usr/bin/morvane-helper", (dir / "Claude").string()); }},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const auto held = morvane::testing::descriptors_of_a_child_during(r.file, r.read, "{}");
    EXPECT_TRUE(held.parent_held);
    EXPECT_FALSE(held.child.empty());
    EXPECT_EQ(held.child.count(r.file.string()), 0u);
  }
}

TEST_F(Port, HeldPortIsRetriedEveryFiveSeconds) {
  asio::io_context io;
  // A free port, held by this test until it lets it go.
  auto holder = std::make_unique<asio::ip::tcp::acceptor>(
      io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  make_host(holder->local_endpoint().port());
  json::Value held = json::Value::parse(*mcp_host_set_enabled(host, true));
  EXPECT_EQ(held["state"], "portInUse");
  EXPECT_FALSE(held.contains("message"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  holder.reset();
  auto released = std::chrono::steady_clock::now();
  while (status()["state"] != "listening" && std::chrono::steady_clock::now() - released < std::chrono::seconds(7))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status()["state"], "listening");
  EXPECT_LE(std::chrono::steady_clock::now() - released, std::chrono::seconds(6));
  // The start that got the port finishes by writing the connection file.
  for (int i = 0; i < 200 && !fs::exists(dir / "mcp" / "connection.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace morvane::mcp_host
