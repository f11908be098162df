#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.hpp"
#include "shell/page_files.hpp"

namespace morvane::shell {
namespace {

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(PageFiles, EveryEmbeddedFileUnpacksToItsSizeWithItsType) {
  auto files = embedded_page_files();
  ASSERT_GE(files.size(), 5u);
  for (const EmbeddedFile& f : files) {
    SCOPED_TRACE(std::string(f.path));
    PageResponse r = serve_page_file(files, f.path, "policy");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), f.raw_size);
    EXPECT_FALSE(r.content_type.empty());
  }
}

TEST(PageFiles, StartPageCarriesThePolicyAndTheRoot) {
  AppContext ctx = build_app_context();
  for (const char* path : {"/index.html", "/"}) {
    PageResponse r = serve_page_file(ctx.files, path, ctx.content_security_policy);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(r.headers[0].second, ctx.content_security_policy);
    EXPECT_NE(r.body.find("<html lang=\"sv\">"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"root\""), std::string::npos);
  }
  // Only the start page carries the policy.
  EXPECT_TRUE(serve_page_file(ctx.files, "/favicon.png", "x").headers.empty());
}

TEST(PageFiles, IconIsA128By128Png) {
  PageResponse r = serve_page_file(embedded_page_files(), "/favicon.png", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "image/png");
  ASSERT_GT(r.body.size(), 33u);
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(r.body.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(r.body, 16), 128u);
  EXPECT_EQ(be32(r.body, 20), 128u);
  EXPECT_EQ(r.body[25], 6) << "RGBA";
}

TEST(PageFiles, UnknownPathsAreNotFound) {
  for (const char* path : {"/nope.js", "/index.html/", "/INDEX.HTML", "/assets/", "index.html", "/../etc/passwd"}) {
    PageResponse r = serve_page_file(embedded_page_files(), path, "p");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(PageFiles, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},     {"/assets/a-1.js", "text/javascript"},
      {"/assets/a.css", "text/css"},    {"/favicon.png", "image/png"},
      {"/assets/f.woff2", "font/woff2"}, {"/assets/f.woff", ""},
      {"/x.json", ""},                   {"/js", ""},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(PageFiles, DamagedStreamsAreRefused) {
  const EmbeddedFile& f = embedded_page_files().front();
  std::basic_string<unsigned char> bytes(f.data, f.size);
  // Cut short, and declared shorter than it is.
  EXPECT_FALSE(brotli_decompress(bytes.data(), bytes.size() / 2, f.raw_size).ok());
  EXPECT_FALSE(brotli_decompress(bytes.data(), bytes.size(), f.raw_size - 1).ok());
  EXPECT_TRUE(brotli_decompress(bytes.data(), bytes.size(), f.raw_size).ok());
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk, 10).ok());
}

TEST(AppConfig, PolicyListsTheDirectivesInOrderWithTheHashes) {
  const std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(content_security_policy(hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost; media-src 'self'; object-src 'none'; "
            "base-uri 'self'; frame-ancestors 'none'");
}

TEST(AppConfig, ContextHoldsTheWindowAndEveryScriptHash) {
  AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Morvane");
  EXPECT_EQ(ctx.version, "1.3.5");
  EXPECT_EQ(ctx.identifier, "app.morvane.studio");
  EXPECT_EQ(ctx.identifier.size(), 18u);
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Morvane");
  EXPECT_EQ(ctx.window.width, 1400);
  EXPECT_EQ(ctx.window.height, 900);
  EXPECT_EQ(ctx.window.min_width, 1240);
  EXPECT_EQ(ctx.window.min_height, 700);
  EXPECT_EQ(ctx.opener_hosts.size(), 5u);
  size_t scripts = 0;
  for (const EmbeddedFile& f : ctx.files) scripts += f.path.ends_with(".js");
  EXPECT_EQ(embedded_script_hashes().size(), scripts);
  for (std::string_view h : embedded_script_hashes()) {
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_NE(ctx.content_security_policy.find(h), std::string::npos) << h;
  }
}

TEST(AppConfig, OpenerAllowsHttpsPagesOnItsHostsOnly) {
  const std::vector<std::string> hosts = {"morvane.app", "help.example.org"};
  const std::pair<const char*, bool> cases[] = {
      {"https://morvane.app/", true},
      {"https://morvane.app/docs/a?b=c#d", true},
      {"https://MORVANE.app/x", true},
      {"HTTPS://help.example.org/x", true},
      {"https://morvane.app", false},
      {"http://morvane.app/", false},
      {"https://www.morvane.app/", false},
      {"https://morvane.app.evil.com/", false},
      {"https://morvane.app@evil.com/", false},
      {"https://evil.com@morvane.app/", false},
      {"https://morvane.app:8443/", false},
      {"https://evil.com/https://morvane.app/", false},
      {"https://morvane.app/a b", false},
      {"https://morvane.app/\n", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(opener_allows(hosts, url), allowed) << url;
}

}  // namespace
}  // namespace morvane::shell
