// Reading a request head: the Beast parser with the endpoint's limits, the head as the pipeline
// sees it, and the checks a complete head goes through before any byte of its body is read.
// The server and the fuzz target of the endpoint use exactly these.
#pragma once

#include <utility>  // before Asio's coroutine support, which uses std::exchange

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "mcp_host/http/pipeline.hpp"

namespace morvane::mcp_host {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// Sets the limits of a head parser: a head of at most `buffer_limit` bytes, any body length
// (the body is read by a parser of its own, whose limit the pipeline sets).
void limit_head(HeadParser& parser, size_t buffer_limit);

// The parsed head with lower-case header names.
RequestHead head_of(const HeadParser& parser);

struct HeadVerdict {
  std::optional<std::string> proof;  // for the challenge, attached to whatever answers
  std::variant<Response, Admitted> checked;
};

// Steps 1 to 10 of the pipeline on a complete head: the proof, then the checks.
HeadVerdict check_head(McpRpc& rpc, const RequestHead& req, uint16_t port);

// The proof for the head's challenge, if it carries a valid one.
std::optional<std::string> proof_for(const McpRpc& rpc, const RequestHead& req);

}  // namespace morvane::mcp_host
