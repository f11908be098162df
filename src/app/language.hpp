// The application language: a process-wide byte the page sets (0 not set, 1 Swedish,
// 2 English) and the system-language test used until it does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

enum class AppLanguage : uint8_t { Unset = 0, Swedish = 1, English = 2 };

AppLanguage app_language();
void set_app_language(AppLanguage lang);

// The user's first preferred language from the environment (LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG, in that order; the first non-empty entry). Empty when there is none.
std::string first_preferred_language();
// True unless the first preferred language, trimmed and lower-cased, begins with "sv".
bool prefers_english();
// "sv" or "en" for a code the page sent: trimmed, lower-cased, begins with "sv".
bool code_is_swedish(std::string_view code);
// The language to use for texts the core makes itself: the page's choice, else the system's.
inline bool use_swedish() {
  AppLanguage l = app_language();
  return l == AppLanguage::Unset ? !prefers_english() : l == AppLanguage::Swedish;
}

}  // namespace morvane
