// The HTTP/1.1 server of the local assistant endpoint, on Boost.Beast: an accept loop that
// serves at most 32 connections at once and one coroutine per connection, each on its own
// strand of the given executor. A request head must arrive within 10 s of the connection being
// ready (so an idle kept-alive connection closes after 10 s) and fit in 64 KiB; a body must
// arrive within 30 s of the checks and fit in 8 MiB. With every slot taken, a new connection
// takes the slot of one that has never served an admitted request and is not serving one; when
// there is none (every slot serves an admitted request, or is kept alive after one) it is
// answered 503 with `retry-after`. The
// stop signal closes the listener and every idle connection; a request in progress gets 2 s
// more.
#pragma once

#include <utility>  // before Asio's coroutine support, which uses std::exchange

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mcp_host/rpc/rpc.hpp"

namespace morvane::mcp_host {

// The bridge's stop signal: fired once; every subscriber hears it once, also one that
// subscribes after the firing. Any thread.
class StopSignal {
 public:
  void fire();
  bool fired() const;
  uint64_t subscribe(std::function<void()> on_fire);
  void unsubscribe(uint64_t id);

 private:
  mutable std::mutex m_;
  bool fired_ = false;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::function<void()>> subscribers_;
};

struct ServerOptions {
  size_t max_connections = 32;
  size_t buffer_limit = 65536;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds grace{2000};
  std::chrono::milliseconds accept_pause{50};
};

// Starts the accept loop on `executor` with a bound, listening socket. Returns at once; the
// loop ends when `stop` fires or the listener fails.
void serve_mcp(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::acceptor listener,
               std::shared_ptr<McpRpc> rpc, std::shared_ptr<StopSignal> stop, ServerOptions options = {});

}  // namespace morvane::mcp_host
