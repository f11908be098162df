/*
 * Checks how the interface language is chosen, from the system's environment variables and from a
 * language code sent by the page.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/language.hpp"

namespace morvane {
namespace {

TEST(Language, SystemTestReadsTheFirstPreferredLanguage) {
  struct Case {
    const char* language;
    const char* lang;
    bool english;
  };
  // LANGUAGE wins over LANG and its first entry decides, so "en:sv" is English even under sv_SE.
  // An empty LANGUAGE counts as unset.
  const Case cases[] = {
      {"sv_SE:en", "en_US.UTF-8", false}, {"", "sv_SE.UTF-8", false},
      {"", "en_GB.UTF-8", true},          {"", "C", true},
      {"", "", true},                     {"en:sv", "sv_SE.UTF-8", true},
  };
  for (const Case& c : cases) {
    setenv("LANGUAGE", c.language, 1);
    // LC_ALL and LC_MESSAGES outrank LANG and would hide the value under test.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(prefers_english(), c.english) << c.language << " / " << c.lang;
  }
  unsetenv("LANGUAGE");
}

TEST(Language, PageCodesAreTrimmedAndCaseFolded) {
  EXPECT_TRUE(code_is_swedish("sv"));
  EXPECT_TRUE(code_is_swedish("SV"));
  EXPECT_TRUE(code_is_swedish(" sv"));
  EXPECT_FALSE(code_is_swedish("s"));
  EXPECT_FALSE(code_is_swedish(""));
  EXPECT_FALSE(code_is_swedish("en"));
}

}  // namespace
}  // namespace morvane
