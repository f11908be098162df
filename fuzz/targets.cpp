#include "fuzz/targets.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/json_read.hpp"
#include "app_update/minisign.hpp"
#include "app_update/release.hpp"
#include "app_update/updater.hpp"
#include "edit_graph/edit_graph.hpp"
#include "media/decode.hpp"
#include "media/decode_internal.hpp"
#include "media/pcm_scratch.hpp"
#include "mcp_host/http/head.hpp"

namespace morvane::fuzz {
namespace {

std::string_view text_of(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private folder for the decoder's input file and PCM files, made once per process.
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/morvane-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("TMPDIR", tmpl.c_str(), 1);  // the PCM folder goes inside it
    // A decode may fill at most this much, on disk or in memory (64K samples): past it the
    // decoders have shown what they do with the input's headers and frames, and FLAC's constant
    // frames would otherwise make most inputs decode megabytes of silence into the peaks.
    media::set_decode_budgets_for_testing({.scratch = 256u << 10, .memory = 256u << 10});
    // Inputs are small, so split even tiny files among threads: the frame-header scanner and
    // the piece decoders see the fuzzed bytes too.
    media::detail::set_parallel_split_for_testing({1, 4, 2});
    // One block that holds the whole budget: the samples are written on the decoding thread, with
    // no writing threads to start and join for every input (the normal 16 MiB of blocks and four
    // threads cost more than most inputs' decoding under the sanitizers).
    media::detail::set_sink_shape_for_testing({.block_samples = 65536, .blocks = 1, .writers = 1});
    return tmpl;
  }();
  return dir;
}

}  // namespace

int edit_graph(const uint8_t* data, size_t size) {
  auto parsed = json::parse(text_of(data, size));
  if (!parsed.ok()) return 0;
  auto def = edit_graph::read_project_def(std::move(parsed).value());
  if (!def.ok()) return 0;
  std::unordered_map<std::string, media::SourcePtr> none;
  engine::EngineGraph graph = edit_graph::compile_project(std::move(def).value(), none);
  (void)graph;
  return 0;
}

int release(const uint8_t* data, size_t size) {
  std::string_view text = text_of(data, size);
  (void)app_update::parse_release(text, "1.3.5", "linux-x86_64");
  (void)app_update::parse_public_key(text);
  auto sig = app_update::parse_signature(text);
  if (sig.ok()) {
    (void)app_update::trusted_comment_field(sig->trusted_comment, "version");
    (void)app_update::check_signed_release(*sig, "1.4.0", "linux-x86_64", "1.3.5");
  }
  return 0;
}

namespace {

// Writes the bytes as "input.<ext>" and decodes that file as an import does.
int decode_file(const char* ext, const uint8_t* data, size_t size) {
  static std::mutex m;  // one input file per process
  std::lock_guard lk(m);
  std::string path = work_dir() + "/input." + ext;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto decoded = media::decode_source(path, media::DecodeControl{});
  (void)decoded;
  ::unlink(path.c_str());
  return 0;
}

}  // namespace

int decode_flac(const uint8_t* data, size_t size) {
  return decode_file("flac", data, size);
}

int decode_wav(const uint8_t* data, size_t size) {
  return decode_file("wav", data, size);
}

int decode_general(const uint8_t* data, size_t size) {
  static const char* const kExtensions[] = {"mp3", "m4a", "ogg", "opus", "aac",
                                            "aiff", "caf", "mka", "bin"};
  if (size == 0) return 0;
  return decode_file(kExtensions[data[0] % std::size(kExtensions)], data + 1, size - 1);
}

int mcp_head(const uint8_t* data, size_t size) {
  static const std::string kKey = "fuzz-key-0123456789-0123456789-0123456789a";
  static const std::shared_ptr<mcp_host::McpRpc> rpc = [] {
    auto r = std::make_shared<mcp_host::McpRpc>("1.3.5", nullptr);
    mcp_host::set_token(*r, kKey);
    return r;
  }();
  mcp_host::HeadParser parser;
  mcp_host::limit_head(parser, 65536);
  boost::system::error_code ec;
  std::string_view bytes = text_of(data, size);
  // The server's read loop: the parser takes what it can and asks for more until the head is
  // complete or wrong.
  while (!parser.is_header_done()) {
    size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec && ec != boost::beast::http::error::need_more) return 0;
    if (ec || used == 0) return 0;  // the head needs bytes the input does not have
  }
  mcp_host::HeadVerdict v = mcp_host::check_head(*rpc, mcp_host::head_of(parser), 47325);
  if (std::holds_alternative<mcp_host::Admitted>(v.checked) && text_of(data, size).find(kKey) == std::string_view::npos)
    std::abort();
  return 0;
}

}  // namespace morvane::fuzz
