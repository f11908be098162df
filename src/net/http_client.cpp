/*
 * Runs one blocking HTTP GET through libcurl and streams the body into the caller's sink. The URL
 * is checked first, then a loop drives the transfer while polling for cancellation. libcurl calls
 * the header and body callbacks from inside that loop, on the calling thread, and they share one
 * Transfer record with get. A callback can do no more than abort, so it notes its reason in that
 * record, and get looks there before it considers libcurl's own result. The sink is begun at most
 * once: with the first body data, or after the transfer when a successful answer had no body.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace morvane::net {
namespace {

// Sockets are made close-on-exec from the start, so no program the app starts meanwhile (a file
// manager, the web view's processes) holds a connection.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* a) {
  // The flag goes into the socket call itself because setting it afterwards would leave a moment
  // in which another thread's fork could inherit the socket.
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}


void ensure_curl() {
  static std::once_flag once;
  // Global setup has to come before other libcurl use, and call_once makes concurrent first
  // callers wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Changes ASCII letters only, so the result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string lower(std::string s) {
  for (char& c : s) c = ascii_lower(c);
  return s;
}

// The literal loopback addresses only: "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6
// address ::1, each read as an address ("127.0.0.1.example.com" is a name, not one).
bool is_loopback(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  // The host part of an IPv6 URL comes with its brackets, which inet_pton does not accept.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  // In host byte order the top 8 bits are the first number of the address, so 127 there covers the
  // whole /8 block.
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

struct Parsed {
  std::string scheme;
  std::string host;
};

Result<Parsed> parse_url(const std::string& url, std::string_view kind) {
  std::string invalid = "invalid " + std::string(kind) + " URL";
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return err("out of memory");
  // Without flags, libcurl refuses text that has no scheme instead of guessing one.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return err(invalid);
  Parsed p;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    // libcurl allocates each part it returns, so the text is copied and then given back with
    // curl_free.
    p.scheme = lower(part);
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    p.host = part;
    curl_free(part);
  }
  if (p.host.empty()) return err(invalid);
  return p;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional leading "+"; anything else is unreadable.
std::optional<uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text such as "12x", and the error code covers values beyond 64
  // bits. A minus sign is not accepted for an unsigned type.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// State shared by the two callbacks and get. The options and the sink are borrowed and must
// outlive the transfer.
struct Transfer {
  const GetOptions* options = nullptr;
  BodySink* sink = nullptr;
  ResponseHead head;
  bool begun = false;
  uint64_t received = 0;
  FailKind stopped = FailKind::None;  // set when a callback stopped the transfer
  std::string stop_text;

  bool status_refused() const { return options->fail_on_http_error && head.status >= 400; }

  Status start() {
    // Set before the call, so a begin that fails is not tried a second time.
    begun = true;
    return sink->begin(head);
  }
};

// libcurl passes one whole header line per call, without a terminating null. Returning any other
// count than the one received would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (the first, or one after a redirect): forget the previous one's headers.
    t->head = ResponseHead{};
    size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      size_t sp2 = rest.find(' ');
      // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". With no second space the
      // reason is empty, and an unreadable code leaves the status at 0.
      std::string_view code = trim(rest.substr(0, sp2));
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t->head.status = status;
      t->head.reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Header names are compared in lower case because HTTP treats them as case-insensitive. An
    // unreadable length is stored as absent.
    if (lower(name) == "content-length") t->head.content_length = parse_length(trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Returning 0 for a non-empty piece makes libcurl end the transfer with a write error, so the real
// reason is stored first.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->options->cancelled && t->options->cancelled()) {
    t->stopped = FailKind::Cancelled;
    return 0;
  }
  // Checked before the piece reaches the sink, so the sink is given max_bytes at most. libcurl
  // hands over decoded data, so for a compressed answer this limits the unpacked size.
  if (t->received + len > t->options->max_bytes) {
    t->stopped = FailKind::TooLarge;
    return 0;
  }
  if (!t->begun) {
    Status s = t->start();
    if (!s.ok()) {
      t->stopped = FailKind::Sink;
      t->stop_text = s.error();
      return 0;
    }
  }
  t->received += len;
  Status s = t->sink->write({data, len});
  if (!s.ok()) {
    t->stopped = FailKind::Sink;
    t->stop_text = s.error();
    return 0;
  }
  return len;
}

}  // namespace

Status check_url(const std::string& url, std::string_view kind) {
  ensure_curl();
  MV_TRY(Parsed p, parse_url(url, kind));
  if (p.scheme == "https") return {};
  // Plain http is accepted for a loopback host alone; https is accepted for every host.
  if (p.scheme == "http" && is_loopback(p.host)) return {};
  return err(std::string(kind) + " URLs must use https");
}

GetOutcome get(const std::string& url, const GetOptions& options, BodySink& sink) {
  ensure_curl();
  GetOutcome out;
  // Returns a copy of `out` as filled so far, so failures after the transfer also carry the head
  // that was received.
  auto fail = [&](FailKind kind, std::string text) {
    out.fail = kind;
    out.error = std::move(text);
    return out;
  };
  if (Status s = check_url(url, options.url_kind); !s.ok()) return fail(FailKind::Request, s.error());
  // Parsed again because the host is needed below to decide about the proxy.
  Result<Parsed> parsed = parse_url(url, options.url_kind);
  if (!parsed.ok()) return fail(FailKind::Request, parsed.error());

  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> m(curl_multi_init());
  if (!c || !m) return fail(FailKind::Request, "cannot start an HTTP client");
  CURL* h = c.get();
  Transfer t;
  t.options = &options;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead to https only, even when the first request was plain http to a loopback
  // host.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that stays below 1 KiB/s for a minute is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, options.fail_on_http_error ? 1L : 0L);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Lets libcurl refuse early when the announced length is too large; on_body still counts what
  // arrives. UINT64_MAX means no limit and would turn into -1 in the cast.
  if (options.max_bytes != UINT64_MAX)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  if (options.total_timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, options.total_timeout_s);
  // Keeps loopback requests off any proxy set in the environment.
  if (is_loopback(parsed->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : options.headers) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return fail(FailKind::Request, "out of memory");
    // Appending to a non-empty list returns the same head, so ownership is released first; reset
    // alone would free the list it is about to hold. When the append fails, the old list is still
    // owned and is freed on return.
    headers.release();
    headers.reset(l);
  }
  // libcurl does not copy this list, so it has to live until the transfer is over.
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(m.get(), h) != CURLM_OK)
    return fail(FailKind::Request, "cannot start an HTTP client");
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m.get(), &running);
    if (mc != CURLM_OK) {
      // The handle leaves the multi handle on every way out from here, before the deleters clean
      // up either of them.
      curl_multi_remove_handle(m.get(), h);
      return fail(t.begun ? FailKind::Read : FailKind::Request, curl_multi_strerror(mc));
    }
    // Tested before cancellation, so a transfer that has just finished is not reported as
    // cancelled.
    if (running == 0) break;
    if (options.cancelled && options.cancelled()) {
      cancelled = true;
      break;
    }
    // Waits for socket activity for at most 100 ms, so a cancel is noticed even while no data
    // arrives.
    mc = curl_multi_poll(m.get(), nullptr, 0, 100, nullptr);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m.get(), h);
      return fail(t.begun ? FailKind::Read : FailKind::Request, curl_multi_strerror(mc));
    }
  }
  int queued = 0;
  // The transfer's result comes through this message queue, and it must be read before the handle
  // is removed, which discards its messages.
  while (CURLMsg* msg = curl_multi_info_read(m.get(), &queued))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  curl_multi_remove_handle(m.get(), h);
  out.head = t.head;

  // A stop by a callback also shows up in rc as a write error, so the recorded reasons come before
  // the general case.
  if (cancelled || t.stopped == FailKind::Cancelled) return fail(FailKind::Cancelled, "cancelled");
  if (t.stopped == FailKind::Sink) return fail(FailKind::Sink, t.stop_text);
  if (t.stopped == FailKind::TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(FailKind::TooLarge, "more than " + std::to_string(options.max_bytes) + " bytes");
  if (rc != CURLE_OK) {
    // The error buffer has the more specific text but may be empty; code_text keeps the general
    // wording either way.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Whether the sink was begun separates a failure while reading the body from one before it.
    out.fail = t.begun ? FailKind::Read : FailKind::Request;
    out.error = std::move(text);
    out.code_text = curl_easy_strerror(rc);
    return out;
  }
  // With an empty body on_body has not begun the sink, so that happens here and the sink still
  // sees the head. A refused status does not reach it.
  if (!t.begun && !t.status_refused()) {
    if (Status s = t.start(); !s.ok()) return fail(FailKind::Sink, s.error());
  }
  return out;
}

}  // namespace morvane::net
