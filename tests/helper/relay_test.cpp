#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <thread>
#include <poll.h>

#include "helper/src/relay.hpp"
#include "helper_process.hpp"
#include "mcp_host/connection_file.hpp"
#include "mcp_host/fake_page.hpp"
#include "mcp_host/http_client.hpp"
#include "mcp_host/http/server.hpp"

namespace morvane::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using mcp_host::testing::FakePage;
using testing::HelperProcess;

const std::string kKey = "relay-test-key-0123456789-0123456789-abcdef";

struct Relay : ::testing::Test {
  Relay() {
    char tmpl[] = "/tmp/morvane-relay-XXXXXX";
    root = ::mkdtemp(tmpl);
    mcp = root / "app.morvane.studio" / "mcp";
    mcp_host::set_token(*rpc, kKey);
    EXPECT_TRUE(mcp_host::register_tools(*rpc, json::Value::array({mcp_host::testing::one_tool("echo")}), "hi").ok());
    tcp::acceptor listener(pool.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    mcp_host::serve_mcp(pool.get_executor(), std::move(listener), rpc, stop);
  }
  ~Relay() override {
    stop->fire();
    mcp_host::fail_pending_calls(*rpc, "stopped");
    pool.join();
    fs::remove_all(root);
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + root.string(), "HOME=" + root.string(), "PATH=/usr/bin:/bin"};
  }
  void write_connection(uint16_t p, const std::string& key) { mcp_host::write_connection_file(mcp, p, key); }
  static json::Value parse(const std::optional<std::string>& line) {
    return line ? json::Value::parse(*line, nullptr, false) : json::Value();
  }

  fs::path root, mcp;
  asio::thread_pool pool{2};
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<mcp_host::McpRpc> rpc = std::make_shared<mcp_host::McpRpc>("1.3.5", page);
  std::shared_ptr<mcp_host::StopSignal> stop = std::make_shared<mcp_host::StopSignal>();
  uint16_t port = 0;
};

TEST_F(Relay, SessionCallsAndCancellation) {
  write_connection(port, kKey);
  HelperProcess h({"mcp"}, env());
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  json::Value init = parse(h.line());
  ASSERT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init.dump();
  EXPECT_EQ(init["result"]["instructions"], "hi");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(parse(h.line())["result"]["tools"][0]["name"], "echo");

  // A call that waits for the page, then a cancellation that overtakes it.
  h.send(R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})");
  ASSERT_TRUE(page->wait_calls(1));
  {
    std::lock_guard lk(rpc->pending_m);
    ASSERT_EQ(rpc->pending.size(), 1u);
    std::lock_guard sk(rpc->sessions_m);
    ASSERT_TRUE(rpc->pending.begin()->second.session.has_value()) << "the session is kept";
    EXPECT_EQ(rpc->sessions.count(*rpc->pending.begin()->second.session), 1u);
  }
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})");
  json::Value cancelled = parse(h.line());
  EXPECT_EQ(cancelled["id"], "c1");
  EXPECT_EQ(cancelled["error"]["code"], -32800);
  EXPECT_TRUE(page->wait_cancels(1));

  // Calls relayed at once; the page answers the second first.
  h.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"n":3}}})");
  h.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"n":4}}})");
  ASSERT_TRUE(page->wait_calls(3));
  std::vector<mcp_host::McpToolCall> calls = page->calls_copy();
  for (int i = 2; i >= 1; --i)
    mcp_host::deliver_call_result(*rpc, calls[i].call_id, mcp_host::testing::echo_result(calls[i]));
  json::Value first = parse(h.line()), second = parse(h.line());
  EXPECT_EQ(first["result"]["structuredContent"]["n"], first["id"]);
  EXPECT_EQ(second["result"]["structuredContent"]["n"], second["id"]);
  EXPECT_NE(first["id"], second["id"]);

  // Text that is not JSON is answered by the helper itself.
  h.send("not json");
  EXPECT_EQ(parse(h.line())["error"]["code"], -32700);
  // The session ends with the input.
  h.close_input();
  EXPECT_EQ(h.wait(std::chrono::seconds(5)), 0);
  std::lock_guard sk(rpc->sessions_m);
  EXPECT_TRUE(rpc->sessions.empty());
}

TEST_F(Relay, MorvaneOffAndKeyChanges) {
  HelperProcess h({"mcp"}, env());
  // No connection file: Morvane has never listened.
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  for (int id : {1, 2}) {
    json::Value off = parse(h.line());
    EXPECT_EQ(off["error"]["message"], kNotRunningText) << off.dump();
    EXPECT_TRUE(off["id"] == 1 || off["id"] == 2);
    (void)id;
  }
  // A file that names a port nobody listens on. The port stays bound without listening, so
  // connections are refused and no other program on a busy machine can take it meanwhile.
  tcp::acceptor gone(pool.get_executor());
  gone.open(tcp::v4());
  gone.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t dead = gone.local_endpoint().port();
  write_connection(dead, kKey);
  h.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(parse(h.line())["error"]["message"], kNotRunningText);

  // Morvane is running: served. Then the key is rotated: the helper reads the file again.
  write_connection(port, kKey);
  h.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(parse(h.line()).dump(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
  const std::string rotated = "rotated-key-0123456789-0123456789-abcdefgh";
  mcp_host::set_token(*rpc, rotated);
  write_connection(port, rotated);
  h.send(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(parse(h.line()).dump(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
}

// With every connection Morvane serves busy, the endpoint answers 503 with `retry-after`; the
// helper sends the request again after that time and relays the answer once one comes.
TEST_F(Relay, ABusyMorvaneIsAskedAgainAfterItsRetryAfter) {
  write_connection(port, kKey);
  // Started first, so it inherits none of the callers' sockets (a socket a child holds stays open
  // when its caller closes it).
  HelperProcess h({"mcp"}, env());
  // Every slot is taken by a call the page holds before the helper first connects (a connection
  // that has served a keyed request keeps its slot, so the helper's own would not be taken).
  std::vector<std::thread> callers;
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&, i] {
      mcp_host::testing::HttpClient client(port);
      json::Value msg = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "echo"}, {"arguments", {{"n", i}}}}}};
      auto r = client.post(kKey, msg.dump());
      if (r.status != 200) ADD_FAILURE() << r.status << " " << r.body;
    });
  }
  if (!page->wait_calls(32)) {
    ADD_FAILURE() << "the page never got 32 calls";
    mcp_host::fail_pending_calls(*rpc, "stopped");
    for (auto& t : callers) t.join();
    return;
  }
  const auto sent = std::chrono::steady_clock::now();
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const mcp_host::McpToolCall& c : page->calls_copy())
    mcp_host::deliver_call_result(*rpc, c.call_id, mcp_host::testing::echo_result(c));
  for (auto& t : callers) t.join();
  json::Value answer = parse(h.line());
  EXPECT_EQ(answer.dump(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
}

// Another program on the port answers without knowing the key: it never receives the key.
TEST_F(Relay, ImpostorNeverSeesTheKey) {
  namespace http = boost::beast::http;
  asio::io_context io;
  tcp::acceptor fake(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t fake_port = fake.local_endpoint().port();
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      pollfd p{fake.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      tcp::socket s(io);
      boost::system::error_code ec;
      fake.accept(s, ec);
      if (ec) continue;
      boost::beast::flat_buffer b;
      http::request<http::string_body> req;
      http::read(s, b, req, ec);
      if (ec) continue;
      for (const auto& f : req) seen.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
      http::response<http::string_body> res{http::status::unauthorized, 11};
      res.set("morv-mcp-proof", std::string(64, '0'));
      res.keep_alive(false);
      res.prepare_payload();
      http::write(s, res, ec);
    }
  });
  write_connection(fake_port, kKey);
  {
    HelperProcess h({"mcp"}, env());
    h.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    json::Value refused = parse(h.line());
    EXPECT_EQ(refused["error"]["message"], kImpostorText) << refused.dump();
  }
  done = true;
  server.join();
  ASSERT_FALSE(seen.empty());
  for (const std::string& header : seen) EXPECT_EQ(header.find(kKey), std::string::npos) << header;
}

}  // namespace
}  // namespace morvane::helper
