#include "mcp_host/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include "mcp_host/http/head.hpp"
#include "mcp_host/http/pipeline.hpp"

namespace morvane::mcp_host {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void StopSignal::fire() {
  std::unordered_map<uint64_t, std::function<void()>> subs;
  {
    std::lock_guard lk(m_);
    if (fired_) return;
    fired_ = true;
    subs.swap(subscribers_);
  }
  for (auto& [id, fn] : subs) fn();
}

bool StopSignal::fired() const {
  std::lock_guard lk(m_);
  return fired_;
}

uint64_t StopSignal::subscribe(std::function<void()> on_fire) {
  {
    std::lock_guard lk(m_);
    if (!fired_) {
      uint64_t id = next_++;
      subscribers_.emplace(id, std::move(on_fire));
      return id;
    }
  }
  on_fire();
  return 0;
}

void StopSignal::unsubscribe(uint64_t id) {
  std::lock_guard lk(m_);
  subscribers_.erase(id);
}

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 16u << 20;

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "[mcp] connection failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "[mcp] connection failed\n");
  }
}

// When no slot can be had, a new connection gets this long to send its head (for the proof)
// before it is answered 503.
constexpr auto kBusyHeadTime = std::chrono::seconds(1);
// A connection this young may hold a complete request the server has not read yet (its client
// connects and writes at once): it keeps its slot.
constexpr auto kFreshTime = std::chrono::milliseconds(200);
// A request head whose first bytes arrived keeps its slot this long; a head that stalls longer
// gives it up like an idle connection.
constexpr auto kHeadInProgress = std::chrono::seconds(1);
// Connections waiting for their 503 at once, per slot; past that the accept loop waits (the
// kernel queues new connections) instead of closing any unanswered.
constexpr size_t kRefusalsPerSlot = 4;
constexpr const char* kBusyText = "Morvane is answering as many requests as it can. Retry in a moment.";

// One accepted connection. Everything here runs on the socket's strand, except the fields that
// the slot table guards.
struct Conn {
  explicit Conn(tcp::socket s)
      : socket(std::move(s)), fd(socket.native_handle()), deadline(socket.get_executor()), grace(socket.get_executor()) {}
  tcp::socket socket;
  const int fd;  // read by the slot table without touching the socket object
  asio::steady_timer deadline;
  asio::steady_timer grace;
  bool idle = true;
  bool stopping = false;
  bool timed_out = false;
  std::shared_ptr<ClientWatch> watch;  // of the request in progress

  // Guarded by the slot table's mutex.
  bool busy = false;    // serving an admitted request, from its checks to its answer
  bool proven = false;  // has served an admitted request
  bool evicted = false;
  bool heard = false;   // the first bytes of the next request head have arrived
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point since = accepted;  // last became evictable, or was heard
};

// The connection slots. A connection that never sent an admitted request and is not serving one
// (it waits for a request head, answers a refusal or lingers after one) gives its slot up to a
// new connection when all are taken, the one waiting longest first. A connection keeps its slot
// while it may hold a request on its way: when it is only a few milliseconds old (its request
// may already be in the socket, unread), and for a moment after the first bytes of a head
// arrived. A head that stalls gives its slot up, so holding slots with unfinished heads never
// keeps a client with the key out for long. A kept-alive connection that has served a request
// with the key keeps its slot until it idles out: its client may be writing its next request at
// the moment it would be closed, and that request would go unanswered. A new connection that
// finds no slot to take is answered 503 with `retry-after`.
class Slots {
 public:
  explicit Slots(size_t max) : max_(max) {}

  // Accept loop. Gives `c` a slot, a free one or one taken from the connection answered in
  // `evicted` (which the caller closes); false when every slot serves an admitted request.
  bool take(const std::shared_ptr<Conn>& c, std::shared_ptr<Conn>& evicted) {
    std::lock_guard lk(m_);
    if (held_.size() >= max_) {
      auto victim = held_.end();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        const Conn& x = **it;
        if (x.busy || x.proven || now - x.accepted < kFreshTime) continue;
        if (x.heard && now - x.since < kHeadInProgress) continue;
        // A request that arrived before its connection's task could look: only peeked at, so
        // nothing is taken from the connection (at worst, from a descriptor reused meanwhile).
        char byte;
        if (!x.heard && ::recv(x.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
        if (victim == held_.end() || x.since < (*victim)->since) victim = it;
      }
      if (victim == held_.end()) return false;
      (*victim)->evicted = true;
      evicted = std::move(*victim);
      held_.erase(victim);
    }
    held_.push_back(c);
    return true;
  }

  // Connection strand. Marks the start or the end of an admitted request; false when the
  // connection has lost its slot and must end.
  bool set_busy(Conn& c, bool busy) {
    std::lock_guard lk(m_);
    if (c.evicted) return false;
    c.busy = busy;
    c.heard = false;
    if (busy) c.proven = true;
    else c.since = std::chrono::steady_clock::now();
    return true;
  }

  // Connection strand. The first bytes of a request head have arrived (`heard`), or the
  // connection waits for the next one; false when the connection has lost its slot.
  bool set_heard(Conn& c, bool heard) {
    std::lock_guard lk(m_);
    if (c.evicted) return false;
    if (c.heard != heard) c.since = std::chrono::steady_clock::now();
    c.heard = heard;
    return true;
  }

  // Connection strand, at its end.
  void release(const Conn& c) {
    std::lock_guard lk(m_);
    std::erase_if(held_, [&](const std::shared_ptr<Conn>& x) { return x.get() == &c; });
  }

 private:
  std::mutex m_;
  const size_t max_;
  std::vector<std::shared_ptr<Conn>> held_;
};

// When `d` passes, the socket's pending operations are cancelled and `timed_out` is set.
void arm(const std::shared_ptr<Conn>& c, std::chrono::milliseconds d) {
  c->timed_out = false;
  c->deadline.expires_after(d);
  c->deadline.async_wait([c](error_code ec) {
    if (ec) return;
    c->timed_out = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
}

void disarm(const std::shared_ptr<Conn>& c) { c->deadline.cancel(); }

void on_stop(const std::shared_ptr<Conn>& c, std::chrono::milliseconds grace) {
  c->stopping = true;
  error_code ignored;
  if (c->idle) {
    c->socket.cancel(ignored);
    return;
  }
  c->grace.expires_after(grace);
  c->grace.async_wait([c](error_code ec) {
    if (ec) return;
    if (c->watch) c->watch->lost();
    error_code e;
    c->socket.close(e);
  });
}

// Ends the request's wait when its client closes the connection. `active` turns false once the
// request is answered.
void watch_client(const std::shared_ptr<Conn>& c, const std::shared_ptr<ClientWatch>& w,
                  const std::shared_ptr<bool>& active) {
  c->socket.async_wait(tcp::socket::wait_read, [c, w, active](error_code ec) {
    if (ec || !*active) return;
    char byte;
    ssize_t n = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      w->lost();
    } else if (n < 0) {
      watch_client(c, w, active);
    }
    // Data: the client sent its next request and is still there.
  });
}

http::response<http::string_body> message_of(const Response& r, const std::optional<std::string>& proof) {
  http::response<http::string_body> out{static_cast<http::status>(r.status), 11};
  if (r.body) out.set(http::field::content_type, "application/json");
  out.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : r.headers) out.insert(name, value);
  if (proof) out.insert("morv-mcp-proof", *proof);
  if (r.body) out.body() = r.body->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return out;
}

// After an answer that left a body unread: stop sending, then read and drop what the client
// still sends for a moment, so closing does not reset the connection before it read the answer.
asio::awaitable<void> linger(std::shared_ptr<Conn> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  char buf[8192];
  size_t total = 0;
  while (total < kLingerBytes) {
    size_t n = co_await c->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
  disarm(c);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Conn> c, std::shared_ptr<McpRpc> rpc,
                                       std::shared_ptr<StopSignal> stop, uint16_t port,
                                       std::shared_ptr<Slots> slots, ServerOptions o) {
  struct Permit {
    Slots& slots;
    const Conn& conn;
    ~Permit() { slots.release(conn); }
  } permit{*slots, *c};
  asio::any_io_executor ex = c->socket.get_executor();
  uint64_t subscription =
      stop->subscribe([c, ex, grace = o.grace] { asio::post(ex, [c, grace] { on_stop(c, grace); }); });
  beast::flat_buffer buffer(o.buffer_limit);
  error_code ec;
  for (;;) {
    if (c->stopping) break;
    c->idle = true;
    HeadParser head;
    limit_head(head, o.buffer_limit);
    arm(c, o.head_timeout);
    if (buffer.size() == 0) {
      if (!slots->set_heard(*c, false)) break;
      co_await c->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->stopping) {
        disarm(c);
        break;
      }
    }
    if (!slots->set_heard(*c, true)) {
      disarm(c);
      break;
    }
    co_await http::async_read_header(c->socket, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
    disarm(c);
    if (ec || c->stopping) break;
    c->idle = false;

    const bool keep_alive = head.get().keep_alive();
    const RequestHead req = head_of(head);
    HeadVerdict verdict = check_head(*rpc, req, port);
    Response res;
    bool unread_body = false;
    bool admitted = false;
    if (auto* refused = std::get_if<Response>(&verdict.checked)) {
      res = std::move(*refused);
      unread_body = !head.is_done();
    } else {
      // From here the request holds its slot until it is answered.
      if (!slots->set_busy(*c, true)) break;
      admitted = true;
      if (const std::string* expect = req.header("expect"); expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(c->socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      http::request_parser<http::string_body> full(std::move(head));
      full.body_limit(kBodyLimit);
      arm(c, o.body_timeout);
      co_await http::async_read(c->socket, buffer, full, asio::redirect_error(asio::use_awaitable, ec));
      const bool timed_out = c->timed_out;
      disarm(c);
      if (ec) {
        unread_body = true;
        if (ec == http::error::body_limit)
          res = error_response(413, "Request body too large (max 8 MiB)");
        else if (timed_out)
          res = error_response(408, "The request body took too long");
        else
          res = error_response(400, "Could not read the request body");
      } else {
        c->watch = std::make_shared<ClientWatch>();
        auto watching = std::make_shared<bool>(true);
        watch_client(c, c->watch, watching);
        res = co_await answer_body(rpc, std::move(std::get<Admitted>(verdict.checked)),
                                   std::move(full.get().body()), c->watch);
        *watching = false;
        error_code ignored;
        c->socket.cancel(ignored);
        const bool gone = c->watch->gone;
        c->watch.reset();
        if (gone) break;
      }
    }

    http::response<http::string_body> out = message_of(res, verdict.proof);
    out.keep_alive(keep_alive && !unread_body && !c->stopping);
    out.prepare_payload();
    arm(c, o.body_timeout);
    co_await http::async_write(c->socket, out, asio::redirect_error(asio::use_awaitable, ec));
    disarm(c);
    if (ec) break;
    if (admitted && !slots->set_busy(*c, false)) break;
    if (unread_body) {
      co_await linger(c);
      break;
    }
    if (!out.keep_alive()) break;
  }
  stop->unsubscribe(subscription);
  c->grace.cancel();
  disarm(c);
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->socket.close(ignored);
}

// A connection that found every slot serving an admitted request: its head is read for a moment
// (so a challenge still gets its proof), then it is answered 503 with `retry-after` and closed.
asio::awaitable<void> refuse_busy(std::shared_ptr<Conn> c, std::shared_ptr<McpRpc> rpc,
                                  std::shared_ptr<std::atomic<size_t>> refusing, ServerOptions o) {
  struct Count {
    std::shared_ptr<std::atomic<size_t>> n;
    ~Count() { n->fetch_sub(1); }
  } count{refusing};
  beast::flat_buffer buffer(o.buffer_limit);
  HeadParser head;
  limit_head(head, o.buffer_limit);
  error_code ec;
  arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(kBusyHeadTime));
  co_await http::async_read_header(c->socket, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
  disarm(c);
  std::optional<std::string> proof;
  if (!ec) proof = proof_for(*rpc, head_of(head));
  Response res = error_response(503, kBusyText);
  res.headers.emplace_back("retry-after", "1");
  http::response<http::string_body> out = message_of(res, proof);
  out.keep_alive(false);
  out.prepare_payload();
  arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(kBusyHeadTime));
  co_await http::async_write(c->socket, out, asio::redirect_error(asio::use_awaitable, ec));
  disarm(c);
  if (!ec) co_await linger(c);
  error_code ignored;
  c->socket.close(ignored);
}

// Takes the slot of a connection chosen to give it up: closing its socket ends whatever it
// waits for, and it sees `evicted` before it could start an admitted request.
void evict(const std::shared_ptr<Conn>& c) {
  asio::post(c->socket.get_executor(), [c] {
    error_code ignored;
    c->socket.close(ignored);
  });
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, asio::any_io_executor pool,
                                  std::shared_ptr<McpRpc> rpc, std::shared_ptr<StopSignal> stop, ServerOptions o) {
  error_code ec;
  tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return;
  const uint16_t port = local.port();
  auto slots = std::make_shared<Slots>(o.max_connections);
  auto refusing = std::make_shared<std::atomic<size_t>>(0);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  uint64_t subscription = stop->subscribe([listener, ex] {
    asio::post(ex, [listener] {
      error_code e;
      listener->close(e);
    });
  });
  asio::steady_timer pause(ex);
  const size_t max_refusing = std::max<size_t>(1, o.max_connections) * kRefusalsPerSlot;
  for (;;) {
    if (stop->fired()) break;
    if (refusing->load() >= max_refusing) {
      // Every new connection gets an answer: past this many refusals at once, the next ones wait
      // in the kernel's queue until some have been answered.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    tcp::socket socket(asio::make_strand(pool));
    co_await listener->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // accept4 makes the connection close-on-exec from its first moment: a process started
      // meanwhile (a file manager, a restarted web process) never holds it.
      const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
        ec = error_code(e, boost::system::system_category());
      } else {
        socket.assign(local.protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec) {
      if (stop->fired() || !listener->is_open()) break;
      pause.expires_after(o.accept_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Answers are whole messages: nothing waits for more to send.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(socket));
    std::shared_ptr<Conn> evicted;
    if (!slots->take(c, evicted)) {
      refusing->fetch_add(1);
      asio::co_spawn(c->socket.get_executor(), refuse_busy(c, rpc, refusing, o), log_failure);
      continue;
    }
    if (evicted) evict(evicted);
    asio::co_spawn(c->socket.get_executor(), serve_connection(c, rpc, stop, port, slots, o), log_failure);
  }
  stop->unsubscribe(subscription);
  error_code e;
  listener->close(e);
}

}  // namespace

void serve_mcp(const asio::any_io_executor& executor, tcp::acceptor listener, std::shared_ptr<McpRpc> rpc,
               std::shared_ptr<StopSignal> stop, ServerOptions options) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<tcp::acceptor>(std::move(listener));
  asio::co_spawn(strand, accept_loop(shared, executor, std::move(rpc), std::move(stop), options), log_failure);
}

}  // namespace morvane::mcp_host
