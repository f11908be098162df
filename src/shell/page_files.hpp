// The page's files, embedded in the program at build time: one Brotli stream per file, keyed by
// the URL path the page asks for, and the script hashes that the start page's content security
// policy names. Serving answers one request of the web view from that table.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.hpp"

namespace morvane::shell {

struct EmbeddedFile {
  std::string_view path;        // "/index.html", "/assets/index-AbCd1234.js", ...
  const unsigned char* data;    // one Brotli stream
  size_t size;                  // bytes of the stream
  size_t raw_size;              // bytes of the plain file
};

// The generated table (sorted by path) and the "'sha256-...'" sources of the page's scripts.
std::span<const EmbeddedFile> embedded_page_files();
std::span<const std::string_view> embedded_script_hashes();

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The content type served for a path, by its extension; "" for types the page is not made of.
std::string_view content_type_for(std::string_view path);

// Decompresses one stream whose plain size is known.
Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t raw_size);

// Answers a request for `path` ("/" means the start page). The start page carries `policy` as
// its Content-Security-Policy header. Unknown paths answer 404.
PageResponse serve_page_file(std::span<const EmbeddedFile> table, std::string_view path,
                             std::string_view policy);

}  // namespace morvane::shell
