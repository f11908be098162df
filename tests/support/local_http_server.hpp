// A small HTTP/1.1 server on 127.0.0.1 with fixed answers per path (the query is ignored for
// the lookup); it records every request target. An answer can leave out its Content-Length,
// declare more bytes than it sends (a body cut short), send its body in paced pieces, stall
// after some bytes until the test releases it, or send its body over and over without end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::testing {

class LocalHttpServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool send_length = true;
    std::optional<size_t> declared_length;   // Content-Length to claim instead of the body's
    size_t piece = 0;                         // send the body in pieces of this size (0: at once)
    std::chrono::milliseconds piece_delay{0};  // pause between pieces
    std::optional<size_t> stall_after;        // stop sending after this many body bytes until released
    bool endless = false;                     // send the body again and again until the peer leaves
  };

  LocalHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~LocalHttpServer() {
    stopping_ = true;
    release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& w : workers_) w.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, Route r) {
    std::lock_guard lk(m_);
    routes_[path] = std::move(r);
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(m_);
    return requests_;
  }
  // Lets every stalled answer go on.
  void release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  // True once an answer has stalled.
  bool stalled() {
    std::lock_guard lk(m_);
    return stalls_ > 0;
  }

  // A port on 127.0.0.1 where nothing listens.
  static int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool send_all(int c, const char* data, size_t size) {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(c, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string target;
    if (size_t sp = req.find(' '); sp != std::string::npos)
      target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::string path = target.substr(0, target.find('?'));
    Route r;
    r.status = 404;
    r.body = "not found";
    {
      std::lock_guard lk(m_);
      requests_.push_back(target);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::this_thread::sleep_for(r.delay);
    const char* reason = r.status == 200 ? "OK" : r.status == 204 ? "No Content"
                         : r.status == 404 ? "Not Found" : "Error";
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
    if (r.status != 204 && r.send_length)
      head += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(c, head.data(), head.size()) || r.status == 204) {
      ::close(c);
      return;
    }
    size_t piece = r.piece ? r.piece : r.body.size();
    bool sending = true;
    for (size_t at = 0; sending && at < r.body.size();) {
      if (r.stall_after && at >= *r.stall_after) {
        std::unique_lock lk(m_);
        ++stalls_;
        cv_.wait(lk, [&] { return released_ || stopping_.load(); });
        if (stopping_) break;
      }
      size_t n = std::min(piece, r.body.size() - at);
      if (r.stall_after && at < *r.stall_after) n = std::min(n, *r.stall_after - at);
      sending = send_all(c, r.body.data() + at, n);
      at += n;
      if (at == r.body.size() && r.endless && !stopping_) at = 0;
      if (at < r.body.size()) std::this_thread::sleep_for(r.piece_delay);
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  int stalls_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

}  // namespace morvane::testing
