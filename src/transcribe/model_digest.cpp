#include "transcribe/model_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/jobs.hpp"

namespace fs = std::filesystem;

namespace morvane::transcribe {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// "sha256 <hex>\nsize <bytes>\nmtime_ns <ns>\n", exactly.
std::optional<ModelRecord> parse_record(std::string_view text) {
  ModelRecord r;
  const std::string_view keys[] = {"sha256 ", "size ", "mtime_ns "};
  for (int i = 0; i < 3; ++i) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos || text.substr(0, keys[i].size()) != keys[i]) return std::nullopt;
    std::string_view value = text.substr(keys[i].size(), eol - keys[i].size());
    text.remove_prefix(eol + 1);
    if (i == 0 && is_lower_hex64(value))
      r.sha256 = std::string(value);
    else if (i == 1 && parse_number(value, r.size)) {
    } else if (i == 2 && parse_number(value, r.mtime_ns)) {
    } else {
      return std::nullopt;
    }
  }
  if (!text.empty()) return std::nullopt;
  return r;
}

}  // namespace

fs::path record_path(const fs::path& model_file) {
  fs::path p = model_file;
  p.replace_extension(".sha256");
  return p;
}

bool same_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return low(x) == low(y);
         });
}

Result<std::string> fd_sha256(int fd, const std::function<bool()>& cancelled) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return err("read: cannot start the digest");
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    if (cancelled && cancelled()) return err(kCancelled);
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read: " + os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    at += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return err("read: cannot finish the digest");
  return hex(md, len);
}

Status write_model_record(const fs::path& model_file, int fd, const std::string& sha256) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return err("write: " + os_error_text(errno));
  std::string text = "sha256 " + sha256 + "\nsize " + std::to_string(st.st_size) + "\nmtime_ns " +
                     std::to_string(mtime_ns(st)) + "\n";
  fs::path target = record_path(model_file);
  fs::path temp = target;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
  if (out.fd < 0) return err("write: " + os_error_text(errno));
  int e = write_fully(out.fd, text.data(), text.size());
  if (e == 0) e = sync_fully(out.fd);
  if (e == 0 && ::close(std::exchange(out.fd, -1)) != 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), target.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return err("write: " + os_error_text(e));
  }
  return {};
}

namespace {

// The record beside `model_file`, when it is a regular file that describes a file of `st`'s
// size and modification time. Opened without waiting: a pipe or device under the record's name
// must not hold the caller (the page asks which models are present).
std::optional<ModelRecord> record_for(const fs::path& model_file, const struct stat& st) {
  Fd in{::open(record_path(model_file).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0) return std::nullopt;
  struct stat rs;
  if (::fstat(in.fd, &rs) != 0 || !S_ISREG(rs.st_mode)) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(in.fd, buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  std::optional<ModelRecord> r = parse_record({buf, static_cast<size_t>(n)});
  if (!r) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) != r->size || mtime_ns(st) != r->mtime_ns) return std::nullopt;
  return r;
}

}  // namespace

std::optional<ModelRecord> current_record(const fs::path& model_file) {
  struct stat st;
  if (::stat(model_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return record_for(model_file, st);
}

Result<int> open_model_file(const fs::path& model_file) {
  const int fd = ::open(model_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err("model_missing");
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("model_missing");
  }
  return fd;
}

Status verify_model_fd(const SpeechModel& row, const fs::path& model_file, int fd,
                       const std::function<bool()>& cancelled) {
  if (row.sha256.empty()) return {};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err("model_missing");
  std::string got;
  if (std::optional<ModelRecord> r = record_for(model_file, st)) {
    got = r->sha256;
  } else {
    MV_TRY(got, fd_sha256(fd, cancelled));
    // Remember the outcome either way: a known-bad file then no longer counts as present.
    (void)write_model_record(model_file, fd, got);
  }
  if (!same_digest(got, row.sha256))
    return err("model_checksum_mismatch: expected " + row.sha256 + ", got " + got);
  return {};
}

Status verify_model_file(const SpeechModel& row, const fs::path& model_file,
                         const std::function<bool()>& cancelled) {
  MV_TRY(int fd, open_model_file(model_file));
  Fd in{fd};
  return verify_model_fd(row, model_file, in.fd, cancelled);
}

}  // namespace morvane::transcribe
