#include "mcp_host/http/head.hpp"

#include <limits>

namespace morvane::mcp_host {

void limit_head(HeadParser& parser, size_t buffer_limit) {
  parser.header_limit(static_cast<std::uint32_t>(buffer_limit));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestHead head_of(const HeadParser& parser) {
  const auto& msg = parser.get();
  RequestHead h;
  h.method = std::string(msg.method_string());
  h.target = std::string(msg.target());
  for (const auto& field : msg) {
    std::string name(field.name_string());
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    h.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return h;
}

std::optional<std::string> proof_for(const McpRpc& rpc, const RequestHead& req) {
  if (const std::string* challenge = req.text_header("morv-mcp-challenge"))
    return mcp_proof(read_token(rpc), *challenge);
  return std::nullopt;
}

HeadVerdict check_head(McpRpc& rpc, const RequestHead& req, uint16_t port) {
  HeadVerdict v{proof_for(rpc, req), Response{}};
  v.checked = check_request(rpc, req, port);
  return v;
}

}  // namespace morvane::mcp_host
