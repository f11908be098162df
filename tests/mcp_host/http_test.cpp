#include <gtest/gtest.h>
#include <stdio.h>

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "fake_page.hpp"
#include "http_client.hpp"
#include "mcp_host/crypto.hpp"
#include "mcp_host/http/pipeline.hpp"
#include "mcp_host/http/server.hpp"
#include "mcp_host/http/url_host.hpp"

namespace morvane::mcp_host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::FakePage;
using testing::HttpClient;
using testing::HttpReply;

const std::string kKey = "k3y-of-43-characters-aaaaaaaaaaaaaaaaaaaaaa";

RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  RequestHead h;
  h.method = "POST";
  h.target = "/mcp";
  h.headers = std::move(headers);
  return h;
}

TEST(McpHttpRules, HostTable) {
  struct Case {
    const char* host;  // null: no header
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, true},          {"localhost", true},        {"LOCALHOST", true},      {"127.0.0.1", true},
      {"[::1]", true},          {"[::1]:4000", true},       {"Localhost:4000", true}, {" 127.0.0.1:+4000 ", true},
      {"localhost:4001", false}, {"localhost:", false},     {"127.0.0.2", false},     {"example.com", false},
      {"[::1", false},          {"[::1]x", false},          {"[::2]", false},         {"localhost:65536", false},
      {"localhost.:4000", false}, {"127.0.0.1:4000:1", false}, {"loc\xe4lhost", false}, {"", false},
  };
  for (const Case& c : cases) {
    RequestHead h = c.host ? head_with({{"host", c.host}}) : head_with({});
    EXPECT_EQ(host_allowed(h, 4000), c.allowed) << (c.host ? c.host : "(none)");
  }
}

// The origin's host is read as the WHATWG URL Standard reads it; Node's URL parser, which
// follows that standard, is the oracle for every case.
TEST(McpHttpRules, OriginHostsAgreeWithWhatwgParser) {
  const std::vector<std::string> origins = {
      "http://localhost", "http://localhost:3000", "https://LOCALHOST", "http://127.0.0.1:9", "http://[::1]:80",
      "http://[0:0:0:0:0:0:0:1]", "http://[::0.0.0.1]", "http://[0::1]", "http://127.1", "http://0x7f.0.0.1",
      "http://2130706433", "http://017700000001", "http://127.0.0.1.", "http://localhost.", "http://local%68ost",
      "http://%6c%6f%63%61%6c%68%6f%73%74", "http://%ef%bd%8cocalhost", "http://xn--localhost", "http://evil.com",
      "http://127.0.0.2", "http://localhost.evil.com", "http://127.0.0.1@evil.com", "http://evil.com@127.0.0.1",
      "http://a@b@localhost", "null", "file:///etc/passwd", "file://localhost/x", "file://127.0.0.1/x",
      "file:localhost", "foo://localhost", "foo://LOCALHOST", "foo://127.0.0.1", "foo:localhost", "foo:///x",
      "http:localhost", "http:\\\\localhost", "http:/\\/localhost:1", "ws://[::1]", "wss://localhost:1",
      "chrome-extension://abcdef", "http://[::1", "http://localhost:99999", "http://localhost:abc", "http://",
      "http://:80", "", "localhost", "1http://localhost", "http://[::ffff:127.0.0.1]", "http://0.0.0.0",
      "http://127.0.0.1:0", "http://loc\tal", "HTTP://LocalHost:8080/path?q#f", "http://1.2.3.4.5", "http://256.0.0.1",
      "http://0x100000000", "http://1.2.3.09", "http://08.1.1.1", "http://0x", "http://[1:2:3:4:5:6:7:8:9]",
      "http://[::1::]", "http://[::1.2.3.4.5]", "http://local_host", "http://local host", "http://lo%00calhost",
      "http://localhost%2e", "http://-localhost-", "http://xn--nxasmq6b", "about:blank", "data:text/plain,x",
      "http://localhost#", "http://localhost?", "http://[::]", "http://127.0.0.1:65535",
  };
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mcp-origins-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "in.json") << json::Value(origins).dump();
  }
  std::string cmd = "node -e '"
                    "const xs=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                    "console.log(JSON.stringify(xs.map(x=>{try{return new URL(x).hostname}catch{return null}})))' " +
                    (dir / "in.json").string() + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = p ? ::pclose(p) : -1;
  std::filesystem::remove_all(dir);
  if (status != 0 || out.empty()) GTEST_SKIP() << "node is not available as the oracle";
  json::Value expected = json::Value::parse(out);
  ASSERT_EQ(expected.size(), origins.size());
  for (size_t i = 0; i < origins.size(); ++i) {
    std::optional<std::string> ours = url_host(origins[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours.has_value()) << origins[i] << " -> " << ours.value_or("");
    } else {
      EXPECT_EQ(ours, expected[i].get<std::string>()) << origins[i];
    }
    std::string host = expected[i].is_null() ? "" : expected[i].get<std::string>();
    bool oracle_allows = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    EXPECT_EQ(origin_allowed(head_with({{"origin", origins[i]}})), oracle_allows) << origins[i];
  }
}

TEST(McpHttpRules, BearerAndProof) {
  auto rpc = std::make_shared<McpRpc>("1", std::make_shared<FakePage>());
  auto with_auth = [](std::string v) { return head_with({{"authorization", std::move(v)}}); };
  EXPECT_FALSE(bearer_allowed(*rpc, with_auth("Bearer " + kKey))) << "no key loaded yet";
  set_token(*rpc, kKey);
  struct Case {
    std::string value;
    bool allowed;
  };
  const Case cases[] = {
      {"Bearer " + kKey, true},    {"bearer " + kKey, true},   {"BEARER  " + kKey + " ", true},
      {" Bearer " + kKey, true},   {"Bearer", false},          {"Bearer   ", false},
      {"Basic " + kKey, false},    {"Bearer x" + kKey, false}, {"Bearer " + kKey.substr(1), false},
      {"Bearers " + kKey, false},  {"Bearer\t" + kKey, false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bearer_allowed(*rpc, with_auth(c.value)), c.allowed) << "[" << c.value << "]";
  EXPECT_FALSE(bearer_allowed(*rpc, head_with({})));
  EXPECT_FALSE(check_bearer_token(*rpc, ""));

  std::string challenge(32, 'a');
  std::optional<std::string> proof = mcp_proof(kKey, challenge);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->size(), 64u);
  EXPECT_EQ(mcp_proof(kKey, std::string(32, 'A')), proof);
  EXPECT_EQ(mcp_proof(kKey, "  " + challenge + "\t"), proof);
  auto mac = hmac_sha256(kKey, std::string(kProofLabel) + challenge);
  EXPECT_EQ(*proof, hex_lower(mac.data(), mac.size()));
  EXPECT_FALSE(mcp_proof(kKey, std::string(31, 'a')));
  EXPECT_TRUE(mcp_proof(kKey, std::string(128, 'f')));
  EXPECT_FALSE(mcp_proof(kKey, std::string(129, 'f')));
  EXPECT_FALSE(mcp_proof(kKey, std::string(31, 'a') + "g"));
  EXPECT_FALSE(mcp_proof("", challenge));
}

// A server on an ephemeral port with a fake page.
struct Endpoint : ::testing::Test {
  explicit Endpoint(ServerOptions options = {}) {
    set_token(*rpc, kKey);
    tcp::acceptor listener(pool.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    serve_mcp(pool.get_executor(), std::move(listener), rpc, stop, options);
  }
  ~Endpoint() override {
    stop->fire();
    fail_pending_calls(*rpc, "stopped");
    pool.join();
  }
  void register_echo() {
    ASSERT_TRUE(register_tools(*rpc, json::Value::array({testing::one_tool("echo")}), "").ok());
  }

  asio::thread_pool pool{2};
  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::shared_ptr<McpRpc> rpc = std::make_shared<McpRpc>("1.3.5", page, std::chrono::seconds(30));
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  uint16_t port = 0;
};

TEST_F(Endpoint, RefusalsCarryTheirStatusTextAndHeaders) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string bearer_text =
      R"({"error":"Missing or wrong bearer token. Copy it from Morvane → Settings (Inställningar) → AI."})";
  const std::string www = R"(Bearer realm="Morvane", error="invalid_token")";
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::pair<std::string, std::string> extra;
  };
  const std::string auth = "Bearer " + kKey;
  const Case cases[] = {
      {"POST", "/mcp", {}, 401, bearer_text, {"www-authenticate", www}},
      {"POST", "/mcp", {{"authorization", "Bearer wrong"}}, 401, bearer_text, {"www-authenticate", www}},
      {"POST", "/mcp", {{"authorization", "Bearer"}}, 401, bearer_text, {"www-authenticate", www}},
      {"POST", "/mcp", {{"authorization", auth}, {"host", "127.0.0.2"}}, 403, R"({"error":"Host not allowed"})", {}},
      {"POST", "/mcp", {{"authorization", auth}, {"origin", "http://evil.com"}}, 403, R"({"error":"Origin not allowed"})", {}},
      {"POST", "/mcp", {{"authorization", auth}, {"origin", "null"}}, 403, R"({"error":"Origin not allowed"})", {}},
      {"POST", "/MCP", {}, 404, R"({"error":"Not found. The MCP endpoint is /mcp."})", {}},
      {"POST", "/mcp/x", {{"authorization", auth}}, 404, R"({"error":"Not found. The MCP endpoint is /mcp."})", {}},
      {"GET", "/mcp", {}, 401, bearer_text, {"www-authenticate", www}},
      {"GET", "/mcp", {{"authorization", auth}}, 405, R"({"error":"Use POST for MCP messages."})", {"allow", "POST, DELETE"}},
      {"DELETE", "/mcp", {{"authorization", "Bearer nope"}}, 401, bearer_text, {"www-authenticate", www}},
      {"POST", "/mcp", {{"authorization", auth}, {"mcp-protocol-version", "2023-01-01"}}, 400,
       R"({"error":{"code":-32600,"message":"Unsupported MCP-Protocol-Version 2023-01-01"},"id":null,"jsonrpc":"2.0"})", {}},
      {"POST", "/mcp", {{"authorization", auth}, {"content-type", "text/plain"}}, 415,
       R"({"error":"Content-Type must be application/json"})", {}},
      {"POST", "/mcp", {{"authorization", auth}, {"content-type", "application/vnd.x+JSON; charset=utf-8"}}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})", {}},
      {"POST", "/mcp?x=1", {{"authorization", auth}, {"mcp-protocol-version", "2025-06-18 "}}, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})", {}},
      {"POST", "/mcp/", {{"authorization", auth}, {"host", "[::1]:" + std::to_string(port)}, {"origin", "app://x@localhost.evil"}},
       403, R"({"error":"Origin not allowed"})", {}},
      {"POST", "/mcp/", {{"authorization", auth}, {"host", "Localhost:" + std::to_string(port)}, {"origin", "https://[::1]:5"}},
       200, R"({"id":1,"jsonrpc":"2.0","result":{}})", {}},
  };
  for (const Case& c : cases) {
    HttpClient client(port);
    HttpReply r = client.send(c.method, c.target, c.headers, ping);
    std::string what = c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers.back().second);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.header("cache-control"), "no-store") << what;
    EXPECT_EQ(r.header("content-type"), "application/json") << what;
    if (!c.extra.first.empty()) {
      EXPECT_EQ(r.header(c.extra.first), c.extra.second) << what;
    }
  }
  // DELETE answers 204 with or without a session, with no body and no content type.
  for (auto headers : {std::vector<std::pair<std::string, std::string>>{{"authorization", auth}},
                       std::vector<std::pair<std::string, std::string>>{{"authorization", auth}, {"mcp-session-id", "abc"}}}) {
    HttpClient client(port);
    HttpReply r = client.send("DELETE", "/mcp", headers);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.has("content-type"));
  }
}

TEST_F(Endpoint, ProofOnEveryAnswer) {
  std::string challenge = "0123456789ABCDEF0123456789abcdef";
  std::string expected = *mcp_proof(kKey, challenge);
  for (auto [target, auth, status] : {std::tuple<std::string, std::string, int>{"/mcp", "Bearer " + kKey, 200},
                                      {"/mcp", "Bearer no", 401}, {"/nope", "", 404}}) {
    for (const std::string& ch : {challenge, std::string("0123456789abcdef0123456789ABCDEF")}) {
      HttpClient client(port);
      std::vector<std::pair<std::string, std::string>> h = {{"morv-mcp-challenge", ch}};
      if (!auth.empty()) h.emplace_back("authorization", auth);
      HttpReply r = client.send("POST", target, h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.header("morv-mcp-proof"), expected) << target;
    }
  }
  HttpClient client(port);
  HttpReply r = client.send("POST", "/mcp", {{"morv-mcp-challenge", "abc"}, {"authorization", "Bearer " + kKey}},
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.has("morv-mcp-proof"));
}

TEST_F(Endpoint, BodiesAndBatches) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"not json", 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(600, '[') + std::string(600, ']'), 400,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", 400, R"({"error":{"code":-32600,"message":"Invalid request: empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {"5", 400, R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"("x")", 400, R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{}})", 202, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},7,{"jsonrpc":"2.0","method":"n"}])", 200,
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"}])"},
  };
  HttpClient client(port);  // one kept-alive connection for all of them
  for (const Case& c : cases) {
    HttpReply r = client.post(kKey, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
    if (c.status == 202) {
      EXPECT_FALSE(r.has("content-type"));
    }
  }
  // A batch holding `initialize` answers the first new session id.
  HttpReply r = client.post(kKey, R"([{"jsonrpc":"2.0","id":1,"method":"initialize"},{"jsonrpc":"2.0","id":2,"method":"initialize"}])");
  EXPECT_EQ(r.status, 200);
  json::Value answers = json::Value::parse(r.body);
  EXPECT_EQ(r.header("mcp-session-id").size(), 32u);
  std::lock_guard lk(rpc->sessions_m);
  EXPECT_EQ(rpc->sessions.size(), 2u);
  EXPECT_EQ(rpc->sessions.count(r.header("mcp-session-id")), 1u);
}

TEST_F(Endpoint, BodyLimitDeclaredOrNot) {
  // A body of exactly 8 MiB is read (a string of spaces around a ping is still one message).
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string exact = ping + std::string(kBodyLimit - ping.size(), ' ');
  ASSERT_EQ(exact.size(), kBodyLimit);
  for (bool chunked : {false, true}) {
    HttpClient client(port);
    HttpReply r = client.send("POST", "/mcp", {{"authorization", "Bearer " + kKey}}, exact, chunked);
    EXPECT_EQ(r.status, 200) << "chunked " << chunked;
    HttpClient over(port);
    r = over.send("POST", "/mcp", {{"authorization", "Bearer " + kKey}}, exact + " ", chunked);
    EXPECT_EQ(r.status, 413) << "chunked " << chunked;
    EXPECT_EQ(r.body, R"x({"error":"Request body too large (max 8 MiB)"})x");
  }
  // A declared length over the limit is refused before any byte of the body is sent.
  HttpClient client(port);
  client.write_raw("POST /mcp HTTP/1.1\r\nauthorization: Bearer " + kKey + "\r\ncontent-length: 8388609\r\n\r\n");
  HttpReply r = client.read();
  EXPECT_EQ(r.status, 413);
}

TEST_F(Endpoint, OversizedHeadIsClosed) {
  HttpClient client(port);
  client.write_raw("POST /mcp HTTP/1.1\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n");
  HttpReply r = client.read();
  EXPECT_NE(r.status, 200);
  EXPECT_TRUE(r.status == 0 || r.status >= 400);
  // A head just under the limit is served.
  HttpClient fine(port);
  r = fine.send("POST", "/mcp", {{"authorization", "Bearer " + kKey}, {"x-big", std::string(60000, 'a')}},
                R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.status, 200);
}

struct QuickEndpoint : Endpoint {
  static ServerOptions quick() {
    ServerOptions o;
    o.body_timeout = std::chrono::milliseconds(500);
    o.head_timeout = std::chrono::milliseconds(500);
    return o;
  }
  QuickEndpoint() : Endpoint(quick()) {}
};

TEST_F(QuickEndpoint, StalledBodyAndIdleConnection) {
  HttpClient client(port);
  client.write_raw("POST /mcp HTTP/1.1\r\nauthorization: Bearer " + kKey + "\r\ncontent-length: 100\r\n\r\n{\"json");
  auto t0 = std::chrono::steady_clock::now();
  HttpReply r = client.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, R"({"error":"The request body took too long"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  // An idle kept-alive connection closes once the head limit passes.
  HttpClient idle(port);
  EXPECT_EQ(idle.post(kKey, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  EXPECT_TRUE(idle.closed_by_server());
}

// 32 kept-alive connections each make 25 tool calls while the page answers in shuffled
// batches: every call gets its own arguments back.
TEST_F(Endpoint, ThirtyTwoConnectionsOfCalls) {
  register_echo();
  constexpr int kConnections = 32, kCalls = 25;
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    size_t answered = 0;
    std::mt19937 rng(3);
    while (answered < size_t(kConnections * kCalls) && !done) {
      page->wait_calls(std::min(answered + kConnections, size_t(kConnections * kCalls)));
      std::vector<McpToolCall> calls = page->calls_copy();
      std::vector<McpToolCall> batch(calls.begin() + static_cast<long>(answered), calls.end());
      std::shuffle(batch.begin(), batch.end(), rng);
      for (const McpToolCall& c : batch) deliver_call_result(*rpc, c.call_id, testing::echo_result(c));
      answered = calls.size();
    }
  });
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<HttpClient>(port));
  // Every permit is taken once each connection has been served once.
  for (auto& c : clients) ASSERT_EQ(c->post(kKey, R"({"jsonrpc":"2.0","id":0,"method":"ping"})").status, 200);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kCalls; ++k) {
        json::Value msg = {{"jsonrpc", "2.0"}, {"id", k}, {"method", "tools/call"},
                           {"params", {{"name", "echo"}, {"arguments", {{"conn", i}, {"k", k}}}}}};
        HttpReply r = clients[i]->post(kKey, msg.dump());
        json::Value v = json::Value::parse(r.body, nullptr, false);
        if (r.status == 200 && v["id"] == k && v["result"]["structuredContent"]["conn"] == i &&
            v["result"]["structuredContent"]["k"] == k)
          good.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  answerer.join();
  EXPECT_EQ(good.load(), kConnections * kCalls);
  EXPECT_EQ(page->calls_copy().size(), size_t(kConnections * kCalls));
  // When one connection ends, a new one is served.
  clients[0]->close();
  clients[0].reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    HttpClient next(port);
    served = next.post(kKey, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// Any local process can open connections and leave their heads unfinished. A head whose first
// bytes just arrived keeps its slot (it may be a request on its way), so a client with the key
// that comes at once is answered 503 at worst; once the heads have stalled for a moment they give
// their slots up, the one waiting longest first, and a client with the key is answered at once.
// While more holders keep arriving, every request with the key is answered.
TEST_F(Endpoint, UnfinishedHeadsNeverShutOutTheKey) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto hold = [&] {
    auto h = std::make_unique<HttpClient>(port);
    h->write_raw("POST /mcp HTTP/1.1\r\nhost: localhost\r\nx-wait: ");
    return h;
  };
  std::vector<std::unique_ptr<HttpClient>> holders;
  for (int i = 0; i < 32; ++i) holders.push_back(hold());
  {
    HttpClient early(port);
    const int status = early.post(kKey, ping).status;
    EXPECT_TRUE(status == 200 || status == 503) << status;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto t0 = std::chrono::steady_clock::now();
  HttpClient first(port);
  EXPECT_EQ(first.post(kKey, ping).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // The slot came from the holder that had waited longest.
  EXPECT_TRUE(holders[0]->closed_by_server());

  std::atomic<bool> done{false};
  std::thread more([&] {
    std::vector<std::unique_ptr<HttpClient>> extra;
    while (!done && extra.size() < 200) {
      extra.push_back(hold());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::map<int, int> statuses;
  for (int i = 0; i < 40; ++i) {
    HttpClient client(port);
    ++statuses[client.post(kKey, ping).status];
  }
  done = true;
  more.join();
  EXPECT_EQ(statuses[200] + statuses[503], 40) << "answered 200: " << statuses[200] << ", 503: " << statuses[503]
                                               << ", unanswered: " << statuses[0];
}

// Many clients with the key at once, each writing its whole request as soon as it is connected,
// most of them before the server has accepted them: every one is answered, 200 or 503 with
// `retry-after`, never closed unanswered. Kept-alive and closing connections alike.
TEST_F(Endpoint, ABurstOfKeyedRequestsIsAnsweredEveryOne) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (int clients : {64, 128}) {
    for (bool close : {false, true}) {
      SCOPED_TRACE(std::to_string(clients) + (close ? " closing" : " kept alive"));
      const std::string request = "POST /mcp HTTP/1.1\r\nauthorization: Bearer " + kKey +
                                  "\r\ncontent-type: application/json\r\ncontent-length: " +
                                  std::to_string(ping.size()) + "\r\n" + (close ? "connection: close\r\n" : "") +
                                  "\r\n" + ping;
      std::vector<std::unique_ptr<HttpClient>> burst;
      for (int i = 0; i < clients; ++i) {
        burst.push_back(std::make_unique<HttpClient>(port));
        burst.back()->write_raw(request);
      }
      std::map<int, int> statuses;
      for (auto& c : burst) {
        HttpReply r = c->read();
        ++statuses[r.status == 503 && r.header("retry-after") != "1" ? -1 : r.status];
      }
      EXPECT_EQ(statuses[200] + statuses[503], clients)
          << "200: " << statuses[200] << ", 503: " << statuses[503] << ", unanswered: " << statuses[0];
      EXPECT_GE(statuses[200], 1);
    }
  }
}

// Every slot held by an idle kept-alive connection that has served a request with the key: a
// newcomer is answered 503 with `retry-after`, and each of those connections still answers the
// next request its client writes on it (closing one for the newcomer would leave a request
// written at that moment unanswered, as clients that pool their connections do).
TEST_F(Endpoint, KeptAliveConnectionsOfTheKeyKeepTheirSlots) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<std::unique_ptr<HttpClient>> kept;
  for (int i = 0; i < 32; ++i) {
    kept.push_back(std::make_unique<HttpClient>(port));
    ASSERT_EQ(kept.back()->post(kKey, ping).status, 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // none of them fresh any more
  HttpClient newcomer(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted, a slot sought
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i]->post(kKey, ping).status, 200) << i;
  HttpReply r = newcomer.post(kKey, ping);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after"), "1");
  kept.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpClient later(port);
  EXPECT_EQ(later.post(kKey, ping).status, 200);
}

// With 32 tool calls held by the page (every slot busy) and a client without the key opening
// and dropping connections all the while, each request with the key is answered 503 with
// `retry-after`; once the calls end, it is answered 200.
TEST_F(Endpoint, HeldCallsAndAChurningClientStillAnswerTheKey) {
  register_echo();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&, i] {
      HttpClient client(port);
      json::Value msg = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "echo"}, {"arguments", {{"conn", i}}}}}};
      if (client.post(kKey, msg.dump()).status == 200) good.fetch_add(1);
    });
  }
  ASSERT_TRUE(page->wait_calls(32));
  std::atomic<bool> done{false};
  // The churning client keeps its last 40 connections open, half of them with a head begun.
  std::thread churn([&] {
    std::deque<std::unique_ptr<HttpClient>> open;
    for (int i = 0; i < 2000 && !done; ++i) {
      open.push_back(std::make_unique<HttpClient>(port));
      if (i % 2) open.back()->write_raw("POST /mcp HTTP/1.1\r\nhost: localhost\r\n");
      if (open.size() > 40) open.pop_front();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::map<int, int> statuses;
  std::vector<std::thread> pingers;
  std::mutex m;
  for (int t = 0; t < 3; ++t) {
    pingers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        HttpClient c(port);
        HttpReply r = c.post(kKey, ping);
        std::lock_guard lk(m);
        ++statuses[r.status == 503 && r.header("retry-after") != "1" ? -1 : r.status];
      }
    });
  }
  for (auto& t : pingers) t.join();
  done = true;
  churn.join();
  EXPECT_EQ(statuses[503], 90) << "200: " << statuses[200] << ", unanswered: " << statuses[0];
  for (const McpToolCall& c : page->calls_copy()) deliver_call_result(*rpc, c.call_id, testing::echo_result(c));
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 32);
  HttpClient next(port);
  EXPECT_EQ(next.post(kKey, ping).status, 200);
}

// With every slot serving a request in progress, a new connection is answered 503 with
// `retry-after` (and the proof of its challenge), not reset; once the requests end, new
// connections are served again.
TEST_F(Endpoint, OverTheCapWithEveryRequestInProgressAnswers503) {
  register_echo();
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&, i] {
      HttpClient client(port);
      json::Value msg = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "echo"}, {"arguments", {{"conn", i}}}}}};
      HttpReply r = client.post(kKey, msg.dump());
      if (r.status == 200 && json::Value::parse(r.body)["result"]["structuredContent"]["conn"] == i) good.fetch_add(1);
    });
  }
  ASSERT_TRUE(page->wait_calls(32));
  const std::string challenge(64, 'c');
  for (bool with_head : {true, false}) {
    HttpClient over(port);
    HttpReply r = with_head ? over.post(kKey, R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                        {{"morv-mcp-challenge", challenge}})
                            : over.read();  // sends nothing: answered once its moment for a head passes
    EXPECT_EQ(r.status, 503) << with_head;
    EXPECT_EQ(r.header("retry-after"), "1") << with_head;
    EXPECT_EQ(r.header("cache-control"), "no-store") << with_head;
    EXPECT_EQ(r.body, R"({"error":"Morvane is answering as many requests as it can. Retry in a moment."})");
    EXPECT_FALSE(r.keep_alive);
    EXPECT_EQ(r.header("morv-mcp-proof"), with_head ? *mcp_proof(kKey, challenge) : "") << with_head;
  }
  for (const McpToolCall& c : page->calls_copy()) deliver_call_result(*rpc, c.call_id, testing::echo_result(c));
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 32);
  HttpClient next(port);
  EXPECT_EQ(next.post(kKey, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(Endpoint, StopGivesARunningRequestTwoSeconds) {
  register_echo();
  HttpClient idle(port);
  ASSERT_EQ(idle.post(kKey, R"({"jsonrpc":"2.0","id":0,"method":"ping"})").status, 200);
  HttpReply answer;
  std::thread caller([&] {
    HttpClient busy(port);
    answer = busy.post(kKey, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  });
  ASSERT_TRUE(page->wait_calls(1));
  // Let the call settle into its wait, so the stop finds a request in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop->fire();
  EXPECT_TRUE(idle.closed_by_server());
  // The page answers within the grace period: the request completes.
  deliver_call_result(*rpc, page->calls_copy()[0].call_id, testing::echo_result(page->calls_copy()[0]));
  caller.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.keep_alive);
  HttpClient late(port);
  EXPECT_FALSE(late.connected() && late.post(kKey, "{}").status != 0);
}

TEST_F(Endpoint, ClientGoneEndsItsWait) {
  register_echo();
  {
    HttpClient client(port);
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})";
    client.write_raw("POST /mcp HTTP/1.1\r\nauthorization: Bearer " + kKey +
                     "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(page->wait_calls(1));
  }
  // The entry stays for the page; its late answer reaches nobody and no cancel is sent.
  std::string id = page->calls_copy()[0].call_id;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(deliver_call_result(*rpc, id, testing::echo_result(page->calls_copy()[0])));
  EXPECT_TRUE(page->cancels_copy().empty());
}

}  // namespace
}  // namespace morvane::mcp_host
