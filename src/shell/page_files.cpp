#include "shell/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace morvane::shell {

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "";
}

Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t raw_size) {
  // One extra byte of room lets a stream that is longer than recorded fail instead of fitting.
  std::string out(raw_size + 1, '\0');
  size_t out_size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(size, data, &out_size,
                                                  reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != raw_size)
    return err("embedded page file is damaged");
  out.resize(out_size);
  return out;
}

PageResponse serve_page_file(std::span<const EmbeddedFile> table, std::string_view path,
                             std::string_view policy) {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  PageResponse res;
  if (it == table.end() || it->path != path) {
    res.status = 404;
    res.content_type = "text/plain";
    res.body = "not found";
    return res;
  }
  Result<std::string> body = brotli_decompress(it->data, it->size, it->raw_size);
  if (!body.ok()) {
    res.status = 500;
    res.content_type = "text/plain";
    res.body = body.error();
    return res;
  }
  res.body = std::move(body).value();
  res.content_type = std::string(content_type_for(path));
  if (path == "/index.html") res.headers.emplace_back("Content-Security-Policy", policy);
  return res;
}

}  // namespace morvane::shell
