#include "helper/src/relay.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/json_read.hpp"
#include "mcp_host/connection_file.hpp"
#include "mcp_host/crypto.hpp"
#include "mcp_host/http/pipeline.hpp"

namespace morvane::helper {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json::Value;

namespace {

struct Reply {
  int status = 0;  // 0: no connection or no answer
  std::string body;
  std::string session;
  std::string proof;
  int retry_after = -1;  // seconds, from a `retry-after` header of whole seconds
};

// A 503 with `retry-after` means Morvane did not take the request in (every connection it serves
// is busy): the request is sent again after the time it asks for, for about a minute at most.
constexpr int kBusyRetries = 60;
constexpr int kLongestBusyWait = 10;

int retry_after_seconds(std::string_view v) {
  if (v.empty() || v.size() > 6) return -1;
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// One kept-alive connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(uint16_t port) : port_(port), socket_(io_) {}
  uint16_t port() const { return port_; }

  Reply send(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
             const std::string& body, http::verb method = http::verb::post) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = socket_.is_open();
      if (!reused && !connect()) return {};
      http::request<http::string_body> req{method, target, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      req.set(http::field::content_type, "application/json");
      req.set(http::field::accept, "application/json");
      for (auto& [k, v] : headers) req.set(k, v);
      req.body() = body;
      req.prepare_payload();
      boost::system::error_code ec;
      http::write(socket_, req, ec);
      if (!ec) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64u << 20);
        http::read(socket_, buffer_, parser, ec);
        if (!ec) {
          Reply r;
          auto& msg = parser.get();
          r.status = static_cast<int>(msg.result_int());
          r.body = msg.body();
          if (auto it = msg.find("mcp-session-id"); it != msg.end()) r.session = std::string(it->value());
          if (auto it = msg.find("morv-mcp-proof"); it != msg.end()) r.proof = std::string(it->value());
          if (auto it = msg.find(http::field::retry_after); it != msg.end())
            r.retry_after = retry_after_seconds(std::string_view(it->value().data(), it->value().size()));
          if (!msg.keep_alive()) close();
          return r;
        }
      }
      // A kept-alive connection the server had closed in the meantime gets one fresh try.
      close();
      if (!reused) break;
    }
    return {};
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
    buffer_.clear();
  }

 private:
  bool connect() {
    boost::system::error_code ec;
    socket_.connect({asio::ip::address_v4::loopback(), port_}, ec);
    if (ec) {
      close();
      return false;
    }
    // A tool call may run up to three minutes in Morvane.
    timeval tv{200, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket_.set_option(tcp::no_delay(true), ec);
    return true;
  }

  uint16_t port_;
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::function<void(const std::string&)> out, RelayOptions options)
      : out_(std::move(out)), options_(std::move(options)) {}

  // Relays a message: `wait` does it on this thread, else an idle worker takes it, and a new
  // worker starts when none is idle (so a cancellation never queues behind the call it cancels).
  void handle(Value message, bool wait) {
    if (wait) return relay(std::move(message));
    std::lock_guard lk(m_);
    queue_.push_back(std::move(message));
    ++running_;
    if (idle_ > 0) {
      work_cv_.notify_one();
      return;
    }
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  }

  void write(const Value& v) {
    std::lock_guard lk(out_m_);
    if (!closed_) out_(v.dump(-1, ' ', false, Value::error_handler_t::replace));
  }

  // The client is gone: answers still on their way get a moment, then the session ends and
  // later answers are dropped.
  void finish() {
    {
      std::unique_lock lk(m_);
      cv_.wait_for(lk, std::chrono::seconds(2), [&] { return running_ == 0; });
      ending_ = true;
      work_cv_.notify_all();
    }
    {
      std::lock_guard lk(out_m_);
      closed_ = true;
    }
    std::string session = session_id();
    std::optional<mcp_host::ConnectionInfo> info = session.empty() ? std::nullopt : verified_info();
    if (!info) return;
    Connection c(info->port);
    c.send("/mcp", {{"authorization", "Bearer " + info->token}, {"mcp-session-id", session}}, "",
           http::verb::delete_);
  }

 private:
  void work() {
    std::unique_lock lk(m_);
    for (;;) {
      ++idle_;
      work_cv_.wait(lk, [&] { return !queue_.empty() || ending_; });
      --idle_;
      if (queue_.empty()) return;
      Value message = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      relay(std::move(message));
      lk.lock();
      --running_;
      cv_.notify_all();
    }
  }

  std::string session_id() {
    std::lock_guard lk(m_);
    return session_;
  }

  // The connection file's endpoint once it has proven that it knows the key; none while
  // Morvane is off or when something else answers.
  std::optional<mcp_host::ConnectionInfo> verified_info(bool* impostor = nullptr) {
    std::lock_guard lk(verify_m_);
    // The file is read again when it changed since the key was proven.
    struct stat st {};
    bool known = ::stat((options_.mcp_dir / mcp_host::kConnectionFile).c_str(), &st) == 0;
    if (verified_ && known && st.st_mtim.tv_sec == verified_mtime_.tv_sec && st.st_mtim.tv_nsec == verified_mtime_.tv_nsec &&
        st.st_ino == verified_inode_)
      return verified_;
    std::optional<mcp_host::ConnectionInfo> info = mcp_host::read_connection_file(options_.mcp_dir);
    if (!info || info->token.empty()) return std::nullopt;
    if (verified_ && verified_->port == info->port && verified_->token == info->token) return info;
    std::string challenge = mcp_host::hex_lower(mcp_host::random_bytes(32));
    Connection c(info->port);
    Reply r = c.send("/mcp", {{"morv-mcp-challenge", challenge}}, R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    if (r.status == 0) return std::nullopt;
    std::optional<std::string> expected = mcp_host::mcp_proof(info->token, challenge);
    if (!expected || r.proof != *expected) {
      if (impostor) *impostor = true;
      return std::nullopt;
    }
    verified_ = info;
    verified_mtime_ = st.st_mtim;
    verified_inode_ = st.st_ino;
    return info;
  }

  void forget_verification() {
    std::lock_guard lk(verify_m_);
    verified_.reset();
  }

  std::unique_ptr<Connection> take_connection(uint16_t port) {
    std::lock_guard lk(pool_m_);
    while (!pool_.empty()) {
      std::unique_ptr<Connection> c = std::move(pool_.back());
      pool_.pop_back();
      if (c->port() == port) return c;
    }
    return std::make_unique<Connection>(port);
  }

  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lk(pool_m_);
    if (pool_.size() < 8) pool_.push_back(std::move(c));
  }

  void answer_error(const Value& message, const std::string& text) {
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) return;
    write(mcp_host::jsonrpc_error(message["id"], -32000, text));
  }

  void relay(Value message) {
    const std::string body = message.dump(-1, ' ', false, Value::error_handler_t::replace);
    int busy = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool impostor = false;
      std::optional<mcp_host::ConnectionInfo> info = verified_info(&impostor);
      if (!info) return answer_error(message, impostor ? kImpostorText : kNotRunningText);
      std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + info->token}};
      if (std::string s = session_id(); !s.empty()) headers.emplace_back("mcp-session-id", s);
      std::unique_ptr<Connection> conn = take_connection(info->port);
      Reply r = conn->send("/mcp", headers, body);
      if (r.status == 0) {
        // Not sent again: Morvane may have acted on it before the connection broke.
        forget_verification();
        return answer_error(message, kNotRunningText);
      }
      give_back(std::move(conn));
      if (r.status == 503 && r.retry_after >= 0 && busy < kBusyRetries) {
        ++busy;
        std::this_thread::sleep_for(std::chrono::seconds(std::clamp(r.retry_after, 1, kLongestBusyWait)));
        --attempt;
        continue;
      }
      if (r.status == 401) {
        // The key changed: the connection file is read again once.
        forget_verification();
        if (attempt == 0) continue;
        return answer_error(message, "Morvane refused the helper's access key. Turn AI access off and on in "
                                     "Morvane's Settings → AI, then retry.");
      }
      if (!r.session.empty()) {
        std::lock_guard lk(m_);
        session_ = r.session;
      }
      if (r.status == 202 || r.status == 204) return;
      Value answer = Value::parse(r.body, nullptr, false);
      if (r.status == 200 && !answer.is_discarded()) return write(answer);
      // A refusal of the endpoint: a JSON-RPC error goes on with the request's id, any other
      // text becomes one.
      if (answer.is_object() && answer.contains("jsonrpc")) {
        if (message.is_object() && message.contains("id")) answer["id"] = message["id"];
        return write(answer);
      }
      std::string text = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                             ? answer["error"].get<std::string>()
                             : "Morvane answered HTTP " + std::to_string(r.status) + ".";
      return answer_error(message, text);
    }
  }

  std::function<void(const std::string&)> out_;
  RelayOptions options_;
  std::mutex out_m_;
  bool closed_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable work_cv_;
  std::deque<Value> queue_;
  int running_ = 0;
  int idle_ = 0;
  bool ending_ = false;
  std::string session_;
  std::mutex verify_m_;
  std::optional<mcp_host::ConnectionInfo> verified_;
  timespec verified_mtime_{};
  ino_t verified_inode_ = 0;
  std::mutex pool_m_;
  std::vector<std::unique_ptr<Connection>> pool_;
};

}  // namespace

int run_relay(std::istream& in, const std::function<void(const std::string&)>& out, const RelayOptions& options) {
  auto relay = std::make_shared<Relay>(out, options);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Result<Value> parsed = mcp_host::parse_limited_json(line);
    if (!parsed.ok()) {
      relay->write(mcp_host::jsonrpc_error(nullptr, -32700, "Parse error"));
      continue;
    }
    // `initialize` is answered before anything else is read, so every later message carries
    // its session.
    bool initialize = parsed->is_object() && parsed->value("method", Value()) == "initialize";
    relay->handle(std::move(*parsed), initialize);
  }
  relay->finish();
  return 0;
}

}  // namespace morvane::helper
