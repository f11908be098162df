#include "app_update/release.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "app/json_read.hpp"

namespace morvane::app_update {
namespace {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

bool number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string_view strip_v(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = strip_v(text);
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(s.substr(plus + 1), '.'))
      if (!ident_chars(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  Version v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = split(s.substr(dash + 1), '.');
    for (std::string_view id : v.pre)
      if (!ident_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return std::nullopt;
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3 || !number(core[0], v.major) || !number(core[1], v.minor) ||
      !number(core[2], v.patch))
    return std::nullopt;
  return v;
}

int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int compare_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return a.empty() - b.empty();  // a release outranks its pre-releases
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    int c;
    if (na && nb) {
      c = a[i].size() != b[i].size() ? cmp(a[i].size(), b[i].size()) : a[i].compare(b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort first
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return cmp(a.size(), b.size());
}

Result<std::string> text_member(const json::Value& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string())
    return err("invalid release description: " + std::string(where) + " has no `" + key + "` text");
  return it->get<std::string>();
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  return compare_pre(va->pre, vb->pre);
}

Result<std::optional<Release>> parse_release(std::string_view body, std::string_view current,
                                             std::string_view platform) {
  auto parsed = json::parse(body, true);
  if (!parsed.ok()) return err("invalid release description: " + parsed.error());
  const json::Value& doc = parsed.value();
  if (!doc.is_object()) return err("invalid release description: not an object");

  MV_TRY(std::string version, text_member(doc, "version", "the release"));
  auto order = compare_versions(version, current);
  if (!order) return err("invalid release description: `" + version + "` is not a version");
  if (*order <= 0) return std::optional<Release>();

  Release r;
  r.version = std::string(strip_v(version));
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return err("invalid release description: `notes` is not text");
    r.notes = it->get<std::string>();
  }
  const json::Value* entry = &doc;
  std::string where = "the release";
  if (auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) return err("invalid release description: `platforms` is not an object");
    auto p = it->find(std::string(platform));
    if (p == it->end() || !p->is_object())
      return err("the release has no build for " + std::string(platform));
    entry = &*p;
    where = std::string(platform);
  }
  MV_TRY(r.url, text_member(*entry, "url", where));
  MV_TRY(r.signature, text_member(*entry, "signature", where));
  return std::optional<Release>(std::move(r));
}

}  // namespace morvane::app_update
