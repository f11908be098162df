#include "app/language.hpp"

#include <atomic>
#include <cstdlib>

namespace morvane {
namespace {

std::atomic<uint8_t> g_language{0};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool starts_with_sv(std::string_view raw) {
  std::string_view t = trim(raw);
  if (t.size() < 2) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(t[0]) == 's' && lower(t[1]) == 'v';
}

}  // namespace

AppLanguage app_language() { return static_cast<AppLanguage>(g_language.load(std::memory_order_relaxed)); }

void set_app_language(AppLanguage lang) {
  g_language.store(static_cast<uint8_t>(lang), std::memory_order_relaxed);
}

std::string first_preferred_language() {
  // LANGUAGE is a colon-separated priority list; the others hold one locale name.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    if (std::string_view(var) == "LANGUAGE") s = s.substr(0, s.find(':'));
    if (s.empty()) continue;
    // "C" and "POSIX" name no language.
    if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) return {};
    return s;
  }
  return {};
}

bool prefers_english() { return !starts_with_sv(first_preferred_language()); }

bool code_is_swedish(std::string_view code) { return starts_with_sv(code); }

}  // namespace morvane
